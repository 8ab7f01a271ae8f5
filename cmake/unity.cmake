# Unity builds of the libraries: CMake compiles their sources in batches, each
# batch one translation unit that includes its files one after another, so
# the project headers that most files share are parsed once per batch instead
# of once per file. Every tree builds them so (the instrumented one, the
# optimised one), so a clash between two files' local names shows wherever the
# code is built. MV_UNITY=OFF compiles file by file, to prove that every file
# still includes what it uses.
option(MV_UNITY "Compile the libraries in batches of sources" ON)
set(MV_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")

foreach(t morvelin_core qor_lib morvelin_plane)
  if(MV_UNITY AND TARGET ${t})
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MV_UNITY_BATCH})
  endif()
endforeach()
