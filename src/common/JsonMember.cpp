#include "common/JsonMember.h"

namespace vessik::json {

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.get_ref<const Json::object_t&>();
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

const Json* member(const Json* object, std::string_view key) { return object ? member(*object, key) : nullptr; }

}  // namespace vessik::json
