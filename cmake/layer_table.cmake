# Reads cmake/layers.txt (or the table named by the argument) into:
#   VZ_LAYERS                  the layer names, lowest first
#   VZ_LAYER_<name>_FOLDER     its folder, relative to the source root
#   VZ_LAYER_<name>_PREFIX     the folder name its headers are included under ("store/…")
#   VZ_LAYER_<name>_USES       the layers it builds on directly
#   VZ_LAYER_<name>_SEES       itself and every layer below it along those arrows
# Shared by the build and the layout test (cmake -P), so both read one table.
macro(vz_read_layer_table table)
    set(VZ_LAYERS "")
    file(STRINGS "${table}" _vz_lines)
    foreach(_vz_line IN LISTS _vz_lines)
        string(STRIP "${_vz_line}" _vz_line)
        if(_vz_line STREQUAL "" OR _vz_line MATCHES "^#")
            continue()
        endif()
        string(REGEX MATCHALL "[^ \t]+" _vz_fields "${_vz_line}")
        list(POP_FRONT _vz_fields _vz_name _vz_folder)
        list(REMOVE_ITEM _vz_fields "-")
        foreach(_vz_use IN LISTS _vz_fields)
            if(NOT _vz_use IN_LIST VZ_LAYERS)
                message(FATAL_ERROR "${table}: layer ${_vz_name} builds on ${_vz_use}, which is not listed above "
                                    "it (an unknown layer, or a cycle)")
            endif()
        endforeach()
        set(_vz_sees ${_vz_name})
        foreach(_vz_use IN LISTS _vz_fields)
            list(APPEND _vz_sees ${VZ_LAYER_${_vz_use}_SEES})
        endforeach()
        list(REMOVE_DUPLICATES _vz_sees)
        get_filename_component(_vz_prefix "${_vz_folder}" NAME)
        list(APPEND VZ_LAYERS ${_vz_name})
        set(VZ_LAYER_${_vz_name}_FOLDER "${_vz_folder}")
        set(VZ_LAYER_${_vz_name}_PREFIX "${_vz_prefix}")
        set(VZ_LAYER_${_vz_name}_USES ${_vz_fields})
        set(VZ_LAYER_${_vz_name}_SEES ${_vz_sees})
    endforeach()
endmacro()
