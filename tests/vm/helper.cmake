# The guest's measuring tool, static so that it needs nothing in the guest.
# It is never run on the build machine.  Included by tests/vm/CMakeLists.txt
# and, for the guests of another architecture, by the cross build itself.
add_executable(vm_helper ${CMAKE_CURRENT_LIST_DIR}/vm_helper.cpp)
target_compile_options(vm_helper PRIVATE -fno-sanitize=all)
target_link_options(vm_helper PRIVATE -fno-sanitize=all -static)
