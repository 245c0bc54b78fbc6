# qv_export_map(<out> <template> NAMESPACE <ns> HEADERS <globs...>
#               [NAMESPACE <ns> HEADERS <globs...>]...)
# Writes the linker version script <out> from <template>, with
# @QV_EXPORT_PATTERNS@ replaced by the mangled-name patterns of the API that
# the headers matched by each group's globs (private/ and internal/ folders
# left out) declare in namespace <ns> (a "::"-separated name): every class, struct or
# union they define, every namespace nested in <ns> they open, every
# upper-case function or extern variable at namespace scope, and, for
# <ns> "vorn", every lower-case name (free functions, variables, operators,
# lower-case namespaces). The patterns are prefixes of mangled names, whose
# names carry their length, so a class never matches another class that
# starts the same (Selector, SelectorPimpl). A header edit configures again.
function(qv_export_map out template)
  set(patterns "")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest key ns)
    list(POP_FRONT rest headers_key)
    if(NOT key STREQUAL "NAMESPACE" OR NOT headers_key STREQUAL "HEADERS")
      message(FATAL_ERROR "qv_export_map: NAMESPACE <ns> HEADERS <globs...> expected")
    endif()
    set(globs)
    while(rest)
      list(GET rest 0 item)
      if(item STREQUAL "NAMESPACE")
        break()
      endif()
      list(POP_FRONT rest item)
      list(APPEND globs ${item})
    endwhile()
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${globs})
    list(FILTER headers EXCLUDE REGEX "/(private|internal)/")
    # The namespace's mangled name past the nested-name "N": 4vorn,
    # 7Tervane8Quillora.
    string(REPLACE "::" ";" parts "${ns}")
    set(inner "")
    foreach(part IN LISTS parts)
      string(LENGTH "${part}" len)
      string(APPEND inner "${len}${part}")
    endforeach()
    set(names)
    foreach(header IN LISTS headers)
      file(STRINGS ${header} lines REGEX
        "^[ \t]*((class|struct|union)[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*(final[ \t]*)?(:[^:]|:$|{|$)|namespace[ \t]+[A-Za-z_][A-Za-z0-9_]*)")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*(class|struct|union|namespace)[ \t]+([A-Za-z_][A-Za-z0-9_]*).*" "\\2"
          name "${line}")
        if(NOT name IN_LIST parts)
          list(APPEND names ${name})
        endif()
      endforeach()
      # Upper-case names of the namespace's own scope (which these headers
      # do not indent): functions and extern variables.
      file(STRINGS ${header} lines REGEX
        "^([A-Za-z_][^(;=]*[ *&])?[A-Z][A-Za-z0-9_]*[ \t]*(\\(|(\\[[^]]*\\])?;)")
      foreach(line IN LISTS lines)
        if(line MATCHES "^(typedef|using|return|class|struct|enum|friend|union|template|static)[ \t]")
          continue()
        endif()
        string(REGEX REPLACE "^([A-Za-z_][^(;=]*[ *&])?([A-Z][A-Za-z0-9_]*)[ \t]*[(;[].*" "\\2"
          name "${line}")
        list(APPEND names ${name})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES names)
    list(SORT names)
    foreach(name IN LISTS names)
      string(LENGTH "${name}" len)
      # Members and const members, the statics of inline members, guard
      # variables, and the special names (vtable, typeinfo and its name,
      # VTT, thunks).
      foreach(form "_ZN" "_ZNK" "_ZZN" "_ZZNK" "_ZGV*N" "_ZGV*NK" "_ZT*N" "_ZT*NK")
        string(APPEND patterns "    ${form}${inner}${len}${name}*;\n")
      endforeach()
    endforeach()
    if(ns STREQUAL "vorn")
      # Lower-case names (one or two digits of length), and operators.
      foreach(form "_ZN" "_ZNK" "_ZZN" "_ZGVZN" "_ZGVN")
        string(APPEND patterns "    ${form}${inner}[1-9][a-z_]*;\n")
        string(APPEND patterns "    ${form}${inner}[1-9][0-9][a-z_]*;\n")
      endforeach()
      string(APPEND patterns "    _ZN${inner}[a-z][a-z]*;\n")
    endif()
  endwhile()
  set(QV_EXPORT_PATTERNS "${patterns}")
  configure_file(${template} ${out} @ONLY)
endfunction()
