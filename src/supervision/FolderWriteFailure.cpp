#include "supervision/FolderWriteFailure.h"

#include <cerrno>
#include <cstring>

namespace vessik::FolderWriteFailure {

namespace {

// The reason in the user's words; the errno name goes in the brackets after it.
const char* reasonOf(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT: return "磁盘空间不足";
    case EACCES:
    case EPERM: return "没有写入权限";
    case EROFS: return "文件系统只读";
    case ENOENT: return "文件夹不存在且无法创建";
    case ENOTDIR: return "路径不是文件夹";
    default: return "系统错误";
    }
}

}  // namespace

std::string errorName(int error) {
    if (const char* name = ::strerrorname_np(error)) return name;
    return "errno " + std::to_string(error);
}

std::string reportNotSaved(const std::string& folder, int error) {
    return "无法在 " + folder + " 保存诊断日志：" + reasonOf(error) + "（" + errorName(error) + "）。";
}

std::string reportUnusable() { return "无法保存诊断日志：报告无法生成或超过 256 KB。"; }

std::string stateNotWritable(const std::string& folder, int error) {
    return "无法写入状态文件夹 " + folder + "：" + reasonOf(error) + "（" + errorName(error) + "）。";
}

}  // namespace vessik::FolderWriteFailure
