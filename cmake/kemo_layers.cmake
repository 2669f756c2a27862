# The layers of the tree: KEMO_FOLDERS lists the folders bottom-up, and a
# folder may use only the folders before it in that list (and itself), both
# in its #include "folder/..." lines and in the kemo_* libraries it links.
# Used by the configure (CMakeLists.txt) and, as a script, by the unit test
# kemo_layers (cmake -P cmake/kemo_layers.cmake -DKEMO_SOURCE_DIR=...
# -DKEMO_FOLDERS=a,b,c), which reads the sources as they are at test time.

# The KEMO_FOLDERS entry that path (relative to the top) lies in, or "" when
# none: the longest entry that is path or a folder above it.
function(kemo_folder_of path folders out)
  set(best "")
  foreach(folder ${folders})
    string(LENGTH "${folder}" len)
    string(LENGTH "${best}" bestLen)
    if(len GREATER bestLen)
      if(path STREQUAL folder)
        set(best "${folder}")
      else()
        string(FIND "${path}" "${folder}/" at)
        if(at EQUAL 0)
          set(best "${folder}")
        endif()
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Every quoted #include of a source or header under a folder of KEMO_FOLDERS
# that names a folder above it (or any folder that is not below it) ends the
# run with every such line listed.
function(kemo_check_includes source_dir folders)
  set(bad "")
  set(index 0)
  foreach(folder ${folders})
    file(GLOB_RECURSE files "${source_dir}/${folder}/*.h" "${source_dir}/${folder}/*.cpp"
         "${source_dir}/${folder}/*.c")
    foreach(file ${files})
      file(RELATIVE_PATH rel "${source_dir}" "${file}")
      # A file of a deeper folder of the list is checked as that folder.
      kemo_folder_of("${rel}" "${folders}" owner)
      if(NOT owner STREQUAL folder)
        continue()
      endif()
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+/[^\"]+\"")
      foreach(line ${lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" header "${line}")
        kemo_folder_of("${header}" "${folders}" target)
        if(target STREQUAL "")
          continue()
        endif()
        list(FIND folders "${target}" targetIndex)
        if(targetIndex GREATER index)
          list(APPEND bad "${rel}: \"${header}\" (${folder} may not use ${target})")
        endif()
      endforeach()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  if(bad)
    list(JOIN bad "\n  " text)
    message(FATAL_ERROR "Includes against the layers of KEMO_FOLDERS (a folder uses only folders listed "
                        "before it):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # The list arrives with "," between folders (a test's command cannot hold ";").
  string(REPLACE "," ";" folders "${KEMO_FOLDERS}")
  kemo_check_includes("${KEMO_SOURCE_DIR}" "${folders}")
  return()
endif()

# ---- libraries (configure only) ----------------------------------------------------------
# kemo_library, kemo_unit_test and kemo_system_test record each target's
# folder and its kemo_* dependencies in global properties; the check below
# runs once every folder has been added.

function(kemo_record_target name deps)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(kemoDeps "")
  foreach(dep ${deps})
    if(dep MATCHES "^kemo_")
      list(APPEND kemoDeps ${dep})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KEMO_TARGETS ${name})
  set_property(GLOBAL PROPERTY KEMO_TARGET_DIR_${name} "${rel}")
  set_property(GLOBAL PROPERTY KEMO_TARGET_DEPS_${name} "${kemoDeps}")
endfunction()

# Depth-first walk from name over kemo_* dependencies; path is the walk so far.
function(kemo_walk_deps name path)
  list(FIND path ${name} at)
  if(NOT at EQUAL -1)
    list(SUBLIST path ${at} -1 cycle)
    list(APPEND cycle ${name})
    list(JOIN cycle " -> " text)
    message(FATAL_ERROR "The kemo libraries depend on each other in a cycle: ${text}")
  endif()
  get_property(done GLOBAL PROPERTY KEMO_WALKED_${name})
  if(done)
    return()
  endif()
  list(APPEND path ${name})
  get_property(deps GLOBAL PROPERTY KEMO_TARGET_DEPS_${name})
  foreach(dep ${deps})
    kemo_walk_deps(${dep} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY KEMO_WALKED_${name} TRUE)
endfunction()

# Fails the configure on a cycle among the kemo_* libraries (naming it), or on
# a target whose kemo_* dependency lives in a folder above its own.
function(kemo_check_library_graph folders)
  get_property(targets GLOBAL PROPERTY KEMO_TARGETS)
  foreach(target ${targets})
    kemo_walk_deps(${target} "")
  endforeach()
  set(bad "")
  foreach(target ${targets})
    get_property(dir GLOBAL PROPERTY KEMO_TARGET_DIR_${target})
    kemo_folder_of("${dir}" "${folders}" folder)
    list(FIND folders "${folder}" index)
    get_property(deps GLOBAL PROPERTY KEMO_TARGET_DEPS_${target})
    foreach(dep ${deps})
      get_property(depDir GLOBAL PROPERTY KEMO_TARGET_DIR_${dep})
      kemo_folder_of("${depDir}" "${folders}" depFolder)
      list(FIND folders "${depFolder}" depIndex)
      if(depIndex GREATER index)
        list(APPEND bad "${target} (${folder}) links ${dep} (${depFolder})")
      endif()
    endforeach()
  endforeach()
  if(bad)
    list(JOIN bad "\n  " text)
    message(FATAL_ERROR "Libraries against the layers of KEMO_FOLDERS (a folder links only folders listed "
                        "before it):\n  ${text}")
  endif()
endfunction()
