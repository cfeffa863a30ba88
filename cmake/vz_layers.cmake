# Targets of the program's layers (the table is cmake/layers.txt, see there).
include(${CMAKE_CURRENT_LIST_DIR}/layer_table.cmake)
vz_read_layer_table(${CMAKE_CURRENT_LIST_DIR}/layers.txt)

# vz_warnings(<target>): the warnings every target of ours builds with, as errors nowhere but
# fixed wherever they appear.
function(vz_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra)
    endif()
endfunction()

# An include root for <layer> that holds only the folders the layer may see, as links into the
# source tree, so that "#include "<folder>/…"" of any other folder does not compile. Where the
# file system has no symbolic links, the root holds the whole tree and only the layout test guards.
function(vz_layer_include_root layer out)
    set(root ${CMAKE_BINARY_DIR}/layers/${layer})
    file(MAKE_DIRECTORY ${root})
    # Links left by an earlier table are removed one by one (the link, never what it points to).
    file(GLOB old LIST_DIRECTORIES true ${root}/*)
    foreach(entry IN LISTS old)
        file(REMOVE ${entry})
    endforeach()
    foreach(seen IN LISTS VZ_LAYER_${layer}_SEES)
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${VZ_LAYER_${seen}_FOLDER} ${root}/${VZ_LAYER_${seen}_PREFIX}
             RESULT failed SYMBOLIC)
        if(failed)
            message(STATUS "No symbolic links here (${failed}): layer ${layer} sees the whole tree; the layout "
                           "test still checks its includes")
            set(${out} ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/app PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} ${root} PARENT_SCOPE)
endfunction()

# vz_layer(<layer> SOURCES <files…> [PUBLIC <libs…>] [PRIVATE <libs…>])
# The static library vz_<layer>: its sources, its include root, the layers it builds on.
function(vz_layer layer)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    if(NOT layer IN_LIST VZ_LAYERS)
        message(FATAL_ERROR "vz_layer(${layer}): not a layer of cmake/layers.txt")
    endif()
    add_library(vz_${layer} STATIC ${ARG_SOURCES})
    vz_layer_include_root(${layer} root)
    target_include_directories(vz_${layer} PUBLIC ${root})
    foreach(use IN LISTS VZ_LAYER_${layer}_USES)
        target_link_libraries(vz_${layer} PUBLIC vz_${use})
    endforeach()
    target_link_libraries(vz_${layer} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    vz_warnings(vz_${layer})
endfunction()
