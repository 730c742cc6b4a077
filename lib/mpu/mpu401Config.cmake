# find_package(mpu401): the MPU device library as the imported target
# mpu401::mpu401 (the shared library, with <mpu401/mpu.h> on its include path).
include(${CMAKE_CURRENT_LIST_DIR}/mpu401Targets.cmake)
