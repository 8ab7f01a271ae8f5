# Unity builds of the libraries: CMake compiles their sources in batches, each
# batch one translation unit that includes its files one after another, so
# the project headers that most files share are parsed once per batch instead
# of once per file. Every tree builds them so (the instrumented one, the
# optimised one), so a clash between two files' local names shows wherever the
# code is built. The test programs are batched too: every test file parses
# the same project headers and instantiates the same gtest and std templates,
# which was most of its compile time, and a batch of test files at -O0 is
# still a short step (batches of 16 took a sixth less processor time than
# batches of 8). The libraries' batches are larger still: the instrumented
# core library took a tenth less processor time in batches of 32 than of 16.
# MV_UNITY=OFF compiles file by file, to prove that every file still
# includes what it uses.
option(MV_UNITY "Compile the libraries and test programs in batches of sources" ON)
set(MV_UNITY_BATCH 32 CACHE STRING "Library sources per batch of a unity build")
set(MV_TEST_UNITY_BATCH 16 CACHE STRING "Test sources per batch of a unity build")

# The Python bindings' files are each most of a minute at -O3, their time
# mostly pybind11's templates; four to a batch shares those instantiations.
set(MV_BINDING_UNITY_BATCH 4 CACHE STRING "Python binding sources per batch of a unity build")

function(mv_unity batch)
  foreach(t ${ARGN})
    if(MV_UNITY AND TARGET ${t})
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    endif()
  endforeach()
endfunction()
mv_unity(${MV_UNITY_BATCH} morvelin_core qor_lib morvelin_plane)
mv_unity(${MV_BINDING_UNITY_BATCH} quill_objects)
mv_unity(${MV_TEST_UNITY_BATCH} morvelin_tests quill_tests plane_tests)
