# The project's package as Debian's own tools read it: dpkg-deb's --info gives the control fields such a
# package carries and --contents the device paths of the tweak, its filter, the preference bundle and its
# entry; lintian finds nothing that applies to a package for the device.
#   cmake -DDEB=... -DSTRIPPED=ON|OFF -P check_package.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(dpkg-deb --info ${DEB})
foreach(field "Package: com.ondrel.vitreo" "Name: Vitreo" "Version: [0-9]" "Architecture: [a-z0-9]" "Description: "
        "Maintainer: [^\n]+<[^>]+@[^>]+>" "Author: " "Section: Tweaks" "Depends: [^\n]*mobilesubstrate"
        "Depends: [^\n]*preferenceloader")
  if(NOT out MATCHES "\n ${field}")
    message(FATAL_ERROR "the control file has no \"${field}\":\n${out}")
  endif()
endforeach()

run(dpkg-deb --contents ${DEB})
foreach(path Library/MobileSubstrate/DynamicLibraries/Vitreo.dylib Library/MobileSubstrate/DynamicLibraries/Vitreo.plist
        Library/PreferenceBundles/VitreoPrefs.bundle/VitreoPrefs Library/PreferenceBundles/VitreoPrefs.bundle/Info.plist
        Library/PreferenceBundles/VitreoPrefs.bundle/root.plist Library/PreferenceBundles/VitreoPrefs.bundle/vytra.png
        Library/PreferenceBundles/VitreoPrefs.bundle/Asset2@2x.png Library/PreferenceLoader/Preferences/VitreoPrefs.plist)
  if(NOT out MATCHES " \\./${path}\n")
    message(FATAL_ERROR "the package holds no ${path}:\n${out}")
  endif()
endforeach()

# Tags that do not apply to a package for the device, and why:
#   non-standard-toplevel-dir, file-in-unusual-dir: the device's folders (/Library/MobileSubstrate/...,
#     /Library/PreferenceBundles, /Library/PreferenceLoader) are where its substrate loader and Settings look;
#     the file-system hierarchy of Debian is not the device's.
#   no-copyright-file, no-changelog: /usr/share/doc is Debian's documentation policy; the phones' packages carry
#     none, and the device has no such folder.
#   missing-dependency-on-libc, missing-dependency-on-libstdc++: the C and C++ runtimes are part of the
#     device's system, which the package depends on as "firmware".
#   unknown-field (Name, Author), unknown-section (Tweaks): the fields and section of the phones' package
#     managers, which show a package's name and author and group tweaks.
#   unstripped-binary-or-object, in builds other than release: they keep their symbols, so that a crash of
#     the tweak in the simulator or a sanitizer's report names its functions (./x package builds release).
set(_suppressed non-standard-toplevel-dir file-in-unusual-dir no-copyright-file no-changelog
    missing-dependency-on-libc missing-dependency-on-libstdc++ unknown-field unknown-section)
if(NOT STRIPPED)
  list(APPEND _suppressed unstripped-binary-or-object)
endif()
list(JOIN _suppressed "," _tags)
find_program(LINTIAN lintian REQUIRED)
execute_process(COMMAND ${LINTIAN} --no-cfg --fail-on error,warning --suppress-tags ${_tags} ${DEB}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian finds the package at fault (${status}):\n${out}${err}")
endif()
