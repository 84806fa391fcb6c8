# Unpacks an archive the way an install does (support asks a customer to run it on
# an archive that fails; the foreign-archives test drives it). Built into tools/
# of the build folder, also by the sanitizer builds, whose tests drive it.
add_executable(hrd-unpack ${CMAKE_CURRENT_LIST_DIR}/hrd_unpack.cpp)
target_link_libraries(hrd-unpack PRIVATE hrd_core)
target_compile_options(hrd-unpack PRIVATE ${HRD_WARNINGS})
set_target_properties(hrd-unpack PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
