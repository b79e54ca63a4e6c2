# Install rules: the public header, the library with an exported CMake
# package (kavo::kavo), a pkg-config file, the tools when they are built,
# and their manual pages. Included at the end of the top-level CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(KAVO_INSTALL "Generate the install rules of KAVO" ${KAVO_TOP_LEVEL})
if(NOT KAVO_INSTALL)
  return()
endif()

set(KAVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kavo)

install(TARGETS kavo EXPORT kavoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/codec/include/kavo
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/codec/include/kavo/kavo_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavo)

install(EXPORT kavoTargets NAMESPACE kavo:: FILE kavoTargets.cmake
  DESTINATION ${KAVO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kavoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kavoConfig.cmake
  INSTALL_DESTINATION ${KAVO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kavoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavoConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kavoConfigVersion.cmake
  DESTINATION ${KAVO_CMAKE_DIR})

# pkg-config: a static library needs the OpenMP run time on every link line;
# a shared one carries it as a dependency of its own, and programs linked to
# it get an RPATH to its folder, so that they start without ldconfig or
# LD_LIBRARY_PATH wherever the prefix is.
#
# Libs.private lists what the library itself links, so that a C program
# links a static libkavo with its own compiler driver through
# `pkg-config --libs --static kavo`: the C++ compiler's run time (its
# implicit libraries that a C link lacks: libstdc++ and libm with GCC) and
# the OpenMP libraries the build found, by name, with their folder where the
# compiler does not search it anyway.
get_target_property(KAVO_LIBRARY_TYPE kavo TYPE)
set(KAVO_PC_PRIVATE_LIBS ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM KAVO_PC_PRIVATE_LIBS c gcc gcc_s gcc_eh)  # a C compiler driver links these
list(REMOVE_DUPLICATES KAVO_PC_PRIVATE_LIBS)
list(TRANSFORM KAVO_PC_PRIVATE_LIBS PREPEND "-l")
foreach(lib IN LISTS OpenMP_CXX_LIB_NAMES)
  get_filename_component(dir "${OpenMP_${lib}_LIBRARY}" DIRECTORY)
  if(dir AND NOT dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    list(APPEND KAVO_PC_PRIVATE_LIBS "-L${dir}")
  endif()
  list(APPEND KAVO_PC_PRIVATE_LIBS "-l${lib}")
endforeach()
list(JOIN KAVO_PC_PRIVATE_LIBS " " KAVO_PC_LIBS_PRIVATE)
if(KAVO_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  set(KAVO_PC_LIBS " -Wl,-rpath,\${libdir}")
else()
  set(KAVO_PC_LIBS " ${OpenMP_CXX_FLAGS}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KAVO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KAVO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KAVO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(KAVO_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
# The prefix is filled in at install time, so that `cmake --install --prefix`
# gives a file that points to where the library really went.
set(KAVO_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kavo.pc.in @ONLY)
install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/kavo.pc.in\"
  \"${CMAKE_CURRENT_BINARY_DIR}/kavo.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavo.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed tools find a shared libkavo beside them, wherever the prefix is.
file(RELATIVE_PATH KAVO_BIN_TO_LIB
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(tool KAVO_comp KAVO_decomp kavo_cli)
  if(TARGET ${tool})
    if(KAVO_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
      set_property(TARGET ${tool} APPEND PROPERTY INSTALL_RPATH "$ORIGIN/${KAVO_BIN_TO_LIB}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The page is named after the installed program (kavo_cli installs as
    # kavo); its version line comes from the project's version.
    get_target_property(page ${tool} OUTPUT_NAME)
    if(NOT page)
      set(page ${tool})
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
# kavo's plug-in for the image formats of OpenCV, where kavo looks for it.
if(TARGET kavo_opencv_plugin)
  install(TARGETS kavo_opencv_plugin LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kavo)
endif()
