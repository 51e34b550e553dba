# Builds the project's package, com.ondrel.vitreo_VERSION_ARCH.deb, from the built tweak and preference
# bundle, laid out at their device paths:
#   /Library/MobileSubstrate/DynamicLibraries/Vitreo.dylib and Vitreo.plist (the substrate filter)
#   /Library/PreferenceBundles/VitreoPrefs.bundle/
#   /Library/PreferenceLoader/Preferences/VitreoPrefs.plist (the Settings entry)
# cmake -DSTAGE=DIR -DOUT=FILE.deb -DTWEAK=Vitreo.dylib -DFILTER=Vitreo.plist -DBUNDLE=VitreoPrefs.bundle
#       -DENTRY=VitreoPrefs.plist -DCONTROL=control.in -DVERSION=V -DARCHITECTURE=A [-DSTRIP=strip] -P build_deb.cmake
foreach(_var STAGE OUT TWEAK FILTER BUNDLE ENTRY CONTROL VERSION ARCHITECTURE)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "build_deb.cmake needs -D${_var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
set(_tweaks ${STAGE}/Library/MobileSubstrate/DynamicLibraries)
set(_bundles ${STAGE}/Library/PreferenceBundles)
set(_entries ${STAGE}/Library/PreferenceLoader/Preferences)
file(MAKE_DIRECTORY ${_tweaks} ${_bundles} ${_entries} ${STAGE}/DEBIAN)
set(_data FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY ${TWEAK} DESTINATION ${_tweaks} ${_data})
file(COPY ${FILTER} DESTINATION ${_tweaks} ${_data})
file(COPY ${BUNDLE} DESTINATION ${_bundles} ${_data}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY_FILE ${ENTRY} ${_entries}/VitreoPrefs.plist)
# The build's library path stays out: on the device the platform's library is loaded before any tweak.
get_filename_component(_bundle_name ${BUNDLE} NAME)
get_filename_component(_bundle_binary ${BUNDLE} NAME_WE)
set(_binaries ${_tweaks}/Vitreo.dylib ${_bundles}/${_bundle_name}/${_bundle_binary})
foreach(_binary ${_binaries})
  file(RPATH_REMOVE FILE ${_binary})
endforeach()
if(STRIP)
  # A package ships its libraries without their debugging sections and symbol tables.
  foreach(_binary ${_binaries})
    execute_process(COMMAND ${STRIP} --strip-unneeded --remove-section=.comment --remove-section=.note ${_binary}
                    RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "cannot strip ${_binary}")
    endif()
  endforeach()
endif()

# Installed-Size: the files' sizes in KiB, each rounded up, as dpkg-gencontrol counts them.
file(GLOB_RECURSE _files LIST_DIRECTORIES false ${STAGE}/Library/*)
set(_kib 0)
foreach(_file ${_files})
  file(SIZE ${_file} _size)
  math(EXPR _kib "${_kib} + (${_size} + 1023) / 1024")
endforeach()
set(INSTALLED_SIZE ${_kib})
# md5sums: each file's digest and its path in the package, as dpkg keeps them.
list(SORT _files)
set(_sums "")
foreach(_file ${_files})
  file(MD5 ${_file} _md5)
  file(RELATIVE_PATH _path ${STAGE} ${_file})
  string(APPEND _sums "${_md5}  ${_path}\n")
endforeach()
file(WRITE ${STAGE}/DEBIAN/md5sums "${_sums}")
configure_file(${CONTROL} ${STAGE}/DEBIAN/control @ONLY)

# The same bytes from the same inputs: every member dated by SOURCE_DATE_EPOCH when it is set, else a fixed
# date.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} 1766016000)
endif()
file(GLOB_RECURSE _all LIST_DIRECTORIES true ${STAGE}/*)
file(TOUCH_NOCREATE ${_all})
get_filename_component(_out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${_out_dir})
execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z6 --build ${STAGE} ${OUT}
                RESULT_VARIABLE _status OUTPUT_QUIET)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb could not build ${OUT}")
endif()
