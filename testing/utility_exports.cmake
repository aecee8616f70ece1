# zt_utility_exports(<target> <imports>): makes an executable stand in for the host towards
# a storage library: it links the utility library whole and exports exactly the members
# named in <imports> (one a line), the ones the library imports.
include_guard(GLOBAL)

function(zt_utility_exports target imports)
  get_filename_component(name ${imports} NAME_WE)
  get_filename_component(dir ${imports} DIRECTORY)
  get_filename_component(owner ${dir} NAME)
  get_target_property(bindir ${target} BINARY_DIR)
  set(script ${bindir}/${target}.${owner}.${name})
  zt__symbol_script(${imports} dynamic ${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${script})
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,libzeltrop>")
endfunction()
