# find_package(mpu401): the MPU device library as the imported targets
# mpu401::mpu401 (the shared library) and mpu401::mpu401-static (the archive,
# with the libraries it needs), each with <mpu401/mpu.h> on its include path.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/mpu401Targets.cmake)
