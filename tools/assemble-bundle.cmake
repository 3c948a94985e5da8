# cmake -P assemble-bundle.cmake with -D BUNDLE, IDENTIFIER, BUILD_NUMBER (empty: the time now in
# seconds since 1970, so each development assembly is newer than the last), SHORT_VERSION,
# APP_EXECUTABLE (may be empty), NODE, BIN_DIR, RUNTIME_DIR, PORT_RECOVERY_DIR, RUNTIME_HELPERS,
# RESOURCE_HELPERS, CODESIGN_TOOL, SIGNING_KEY, SIGNING_CHAIN, COMPONENT_PREFIX, TEAM_ID, STRIP.
# Rebuilds the bundle from scratch each time, so nothing stale survives, then strips and signs
# every executable in it, seals it and verifies the result.
cmake_minimum_required(VERSION 3.25)

foreach(required BUNDLE IDENTIFIER SHORT_VERSION NODE BIN_DIR RUNTIME_DIR PORT_RECOVERY_DIR
                 CODESIGN_TOOL SIGNING_KEY SIGNING_CHAIN COMPONENT_PREFIX TEAM_ID STRIP)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
        message(FATAL_ERROR "assemble-bundle: ${required} is not set")
    endif()
endforeach()
if("${BUILD_NUMBER}" STREQUAL "")
    string(TIMESTAMP BUILD_NUMBER "%s" UTC)
endif()
if(NOT BUILD_NUMBER MATCHES "^[0-9]+$")
    message(FATAL_ERROR "assemble-bundle: the build number must be a whole number")
endif()
if(NOT IDENTIFIER MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "assemble-bundle: the identifier holds characters a bundle identifier cannot")
endif()

set(contents "${BUNDLE}/Contents")
set(resources "${contents}/Resources")
set(runtime "${resources}/runtime")
file(REMOVE_RECURSE "${BUNDLE}")
file(MAKE_DIRECTORY "${contents}/MacOS" "${runtime}/connector/native" "${resources}/PortRecovery")

set(executable_name "Vessik Connector")
file(WRITE "${contents}/Info.plist" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
	<key>CFBundleExecutable</key>
	<string>${executable_name}</string>
	<key>CFBundleIdentifier</key>
	<string>${IDENTIFIER}</string>
	<key>CFBundleName</key>
	<string>${executable_name}</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
	<key>CFBundleShortVersionString</key>
	<string>${SHORT_VERSION}</string>
	<key>CFBundleVersion</key>
	<string>${BUILD_NUMBER}</string>
</dict>
</plist>
")

if(NOT "${APP_EXECUTABLE}" STREQUAL "" AND EXISTS "${APP_EXECUTABLE}")
    file(COPY_FILE "${APP_EXECUTABLE}" "${contents}/MacOS/${executable_name}")
    file(CHMOD "${contents}/MacOS/${executable_name}" PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

# node is copied, not linked: the bundle must keep working when the system's node changes.
file(COPY_FILE "${NODE}" "${runtime}/node")
file(CHMOD "${runtime}/node" PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The stand-in runtime and its scripts, then the port-recovery scripts.
file(COPY "${RUNTIME_DIR}/connector" DESTINATION "${runtime}")
if(EXISTS "${RUNTIME_DIR}/bin")
    file(COPY "${RUNTIME_DIR}/bin" DESTINATION "${runtime}")
endif()
file(GLOB port_scripts "${PORT_RECOVERY_DIR}/*")
if(port_scripts)
    file(COPY ${port_scripts} DESTINATION "${resources}/PortRecovery")
endif()

# The update script sits at "AutoUpdate/connector-update.mjs" of the resources.
if(DEFINED AUTO_UPDATE_DIR AND EXISTS "${AUTO_UPDATE_DIR}")
    file(COPY "${AUTO_UPDATE_DIR}" DESTINATION "${resources}")
endif()

# The companion page sits at "QuibRenderer/three-pet.html" of the resources.
if(DEFINED QUIB_RENDERER_DIR AND EXISTS "${QUIB_RENDERER_DIR}")
    file(COPY "${QUIB_RENDERER_DIR}" DESTINATION "${resources}")
endif()

# The English text table sits at the root of the resources, where the catalog looks first.
if(DEFINED UI_COPY AND EXISTS "${UI_COPY}")
    file(COPY "${UI_COPY}" DESTINATION "${resources}")
endif()

# The icon that the desktop's menu entry of an installed copy names.
if(DEFINED APP_ICON AND EXISTS "${APP_ICON}")
    file(COPY_FILE "${APP_ICON}" "${resources}/AppIcon.svg")
endif()

macro(copy_helper name destination)
    if(EXISTS "${BIN_DIR}/${name}")
        file(COPY "${BIN_DIR}/${name}" DESTINATION "${destination}" FOLLOW_SYMLINK_CHAIN)
        set(copied "${copied} ${name}")
    endif()
endmacro()
set(copied "")
foreach(helper IN LISTS RUNTIME_HELPERS)
    copy_helper(${helper} "${runtime}/connector/native")
endforeach()
foreach(helper IN LISTS RESOURCE_HELPERS)
    copy_helper(${helper} "${resources}/PortRecovery")
endforeach()
message(STATUS "Bundle helpers:${copied}")
# The seal refuses what group or others may write and set-id bits, whatever the umask made.
execute_process(COMMAND chmod -R go-w,ug-s "${BUNDLE}" RESULT_VARIABLE chmod_status)
if(NOT chmod_status EQUAL 0)
    message(FATAL_ERROR "assemble-bundle: could not clear shared write and set-id bits")
endif()

# Every ELF file is stripped first: debug information is most of a program's size, and a
# signature covers the file as it is, so nothing may change a program after it is signed. The
# unstripped programs stay in build/bin (same code, same build ID) to symbolise crash reports.
# Every ELF file but the main executable is then signed on its own: node and the terminal bridge
# under their bare names, every other helper under the component prefix. The main executable is
# signed last, by the seal, with the bundle identifier and the seal's hash.
function(codesign)
    execute_process(COMMAND "${CODESIGN_TOOL}" ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "assemble-bundle: vessik-codesign ${ARGV0} failed (${status}): ${errors}")
    endif()
endfunction()
set(main_executable "${contents}/MacOS/${executable_name}")
file(GLOB_RECURSE bundle_files LIST_DIRECTORIES false "${BUNDLE}/*")
list(SORT bundle_files)
foreach(path IN LISTS bundle_files)
    if(IS_SYMLINK "${path}")
        continue()
    endif()
    file(READ "${path}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    # Stripping writes a new file, without the signature a build/bin program carried.
    execute_process(COMMAND "${STRIP}" --strip-all "${path}" RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "assemble-bundle: ${STRIP} ${path} failed (${status}): ${errors}")
    endif()
    if(path STREQUAL main_executable)
        continue()
    endif()
    get_filename_component(name "${path}" NAME)
    if(name STREQUAL "node" OR name STREQUAL "ttyshuttle")
        set(identifier "${name}")
    else()
        set(identifier "${COMPONENT_PREFIX}${name}")
    endif()
    codesign(sign --identifier "${identifier}" --key "${SIGNING_KEY}" --chain "${SIGNING_CHAIN}" "${path}")
endforeach()
if(EXISTS "${main_executable}")
    codesign(seal --key "${SIGNING_KEY}" --chain "${SIGNING_CHAIN}" "${BUNDLE}")
    codesign(verify --identifier "${IDENTIFIER}" --team "${TEAM_ID}" "${BUNDLE}")
    message(STATUS "Bundle signed and verified for team ${TEAM_ID}")
else()
    message(WARNING "assemble-bundle: no main executable, the bundle is left unsealed")
endif()
