# Build-wide hardening for every target, ours and the tests alike.
option(VESSIK_HARDEN "Stack protector, fortified libc calls, PIE and full RELRO" ON)

if(VESSIK_HARDEN)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    add_compile_options(-fstack-protector-strong)
    # The fortified calls need the optimiser; at -O0 glibc only warns.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    add_link_options(-Wl,-z,relro,-z,now)
endif()
