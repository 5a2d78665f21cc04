# The build's folder lists, checked both ways at configure time.
#
#   qv_check_folders(<group> PARENTS <parent>... FOLDERS <dir>...)
#       Stops the configure step with a message naming the folder when
#       - a listed <dir> (relative to the checkout) has no CMakeLists.txt, so
#         a renamed or deleted folder cannot take its targets and tests out
#         of the build unnoticed;
#       - a direct sub-folder of a <parent> holds a CMakeLists.txt but is not
#         listed, so a new folder is not left out unnoticed either (folders
#         without a CMakeLists.txt, scripts only, are not concerned).
#       Every group is checked in every build, also when it is not built
#       (fuzz targets without QV_FUZZ, benchmarks under sanitizers).
#
#   qv_add_folders(<dir>...)
#       add_subdirectory() of each <dir>, in the order given.

function(qv_check_folders group)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PARENTS;FOLDERS")
  foreach(dir IN LISTS arg_FOLDERS)
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      message(FATAL_ERROR
        "${dir}: listed in the ${group} folders of the top-level CMakeLists.txt, "
        "but ${dir}/CMakeLists.txt does not exist (renamed or deleted?). "
        "Restore the folder or change the list.")
    endif()
  endforeach()
  foreach(parent IN LISTS arg_PARENTS)
    file(GLOB children LIST_DIRECTORIES true RELATIVE "${PROJECT_SOURCE_DIR}"
         "${PROJECT_SOURCE_DIR}/${parent}/*")
    foreach(dir IN LISTS children)
      if(EXISTS "${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt" AND NOT dir IN_LIST arg_FOLDERS)
        message(FATAL_ERROR
          "${dir}: has a CMakeLists.txt but is not in the ${group} folders of "
          "the top-level CMakeLists.txt; add it there.")
      endif()
    endforeach()
  endforeach()
endfunction()

function(qv_add_folders)
  foreach(dir IN LISTS ARGN)
    add_subdirectory("${PROJECT_SOURCE_DIR}/${dir}" "${PROJECT_BINARY_DIR}/${dir}")
  endforeach()
endfunction()
