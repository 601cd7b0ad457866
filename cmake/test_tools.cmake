# The test tools come from `scripts/setup --tests` (which `make test` runs); a machine set up only
# to run the program has none of them, and the tests, benchmarks and fuzz targets are then left
# out of the build.
find_package(GTest QUIET)
if(GTest_FOUND AND TARGET GTest::gmock)
  set(TOLVANE_WITH_TESTS ON)
else()
  set(TOLVANE_WITH_TESTS OFF)
  message(STATUS "GoogleTest and GoogleMock not found: the tests, benchmarks and fuzz targets are "
                 "not built (bash scripts/setup --tests installs them)")
endif()
