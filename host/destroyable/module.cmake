tv_extension(vornbase.destroyable destroyable.cpp)
# Test-only: a class derived natively from CDestroyable, and slot calls.
tv_extension(_tvtest_derived testderived/testderived.cpp)
