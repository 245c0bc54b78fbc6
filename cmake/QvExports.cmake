# qv_export_map(<out> <template> NAMESPACE <ns> HEADERS <globs...>
#               [NAMESPACE <ns> HEADERS <globs...>]...)
# Writes the linker version script <out> from <template>, with
# @QV_EXPORT_PATTERNS@ replaced by the names and mangled-name patterns of the
# API that the headers matched by each group's globs (private/ and internal/
# folders left out) declare:
# - in namespace <ns> (a "::"-separated name): every class, struct or union
#   they define, every namespace nested in <ns> they open, every upper-case
#   function or extern variable at namespace scope, and, for <ns> "vorn",
#   every lower-case name (free functions, variables, operators, lower-case
#   namespaces);
# - outside every namespace, or with C linkage (extern "C"): every function
#   and extern variable, by its plain name (C functions, variables) and as a
#   C++ function's mangled prefix.
# The patterns are prefixes of mangled names, whose names carry their length,
# so a class never matches another class that starts the same (Selector,
# SelectorPimpl). A declaration's scope is found from the braces before it:
# it is outside every namespace when the blocks it lies in are all extern "C"
# ones.
function(qv_export_map out template)
  set(patterns "")
  set(globals)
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
    # A header edit configures again, so the map follows what they declare.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${headers})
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
      # The lines that open or close a block or a comment, define a class or
      # open a namespace, or declare a function or variable in column 0
      # (namespace and extern "C" contents are not indented; class members
      # are).
      file(STRINGS ${header} lines REGEX
        "[{}]|/\\*|\\*/|^[ \t]*((class|struct|union)[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*(final[ \t]*)?(:[^:]|:$|{|$)|namespace[ \t]+[A-Za-z_][A-Za-z0-9_]*)|^([A-Za-z_][^(;=]*[ *&])?[A-Za-z_][A-Za-z0-9_]*[ \t]*(\\(|(\\[[^]]*\\])?;)")
      # The open blocks, innermost last: "ns" (a namespace), "C" (extern
      # "C") or "{" (anything else: a class, a function, an initialiser).
      set(blocks)
      set(in_comment FALSE)
      foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*#")
          continue()
        endif()
        # Comments and literals, whose braces do not count.
        if(in_comment)
          if(NOT line MATCHES "\\*/")
            continue()
          endif()
          string(REGEX REPLACE "^.*\\*/" "" line "${line}")
          set(in_comment FALSE)
        endif()
        string(REGEX REPLACE "/\\*([^*]|\\*[^/])*\\*/|//.*|\"([^\"\\]|\\\\.)*\"|'([^'\\]|\\\\.)*'" ""
          code "${line}")
        if(code MATCHES "/\\*")
          string(REGEX REPLACE "/\\*.*" "" code "${code}")
          set(in_comment TRUE)
        endif()
        # (Each MATCHES sets or clears CMAKE_MATCH_<n>: one test a line.)
        set(class_name "")
        set(decl_name "")
        if(code MATCHES "^[ \t]*(class|struct|union)[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*(final[ \t]*)?(:[^:]|:$|{|$)")
          set(class_name ${CMAKE_MATCH_2})
        elseif(code MATCHES "^[ \t]*namespace[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
          set(class_name ${CMAKE_MATCH_1})
        elseif(code MATCHES "^([A-Za-z_][^(;=]*[ *&])?([A-Za-z_][A-Za-z0-9_]*)[ \t]*[(;[]")
          set(decl_name ${CMAKE_MATCH_2})
          if(code MATCHES "^(typedef|using|return|class|struct|enum|friend|union|template|static)[ \t]")
            set(decl_name "")
          endif()
        endif()
        # Outside every namespace and class: every open block is extern "C".
        set(outside TRUE)
        if("{" IN_LIST blocks OR "ns" IN_LIST blocks)
          set(outside FALSE)
        endif()
        if(line MATCHES "^extern[ \t]+\"C\"")
          set(outside TRUE)
        endif()
        if(class_name)
          if(NOT class_name IN_LIST parts)
            list(APPEND names ${class_name})
          endif()
        elseif(decl_name AND outside)
          # At global scope or with C linkage.
          string(LENGTH "${decl_name}" len)
          list(APPEND globals "${decl_name}" "_Z${len}${decl_name}*")
        elseif(decl_name MATCHES "^[A-Z]")
          if(NOT "{" IN_LIST blocks)
            # An upper-case name of the namespace's own scope.
            list(APPEND names ${decl_name})
          endif()
        endif()
        # The line's braces in order, each opening a block of the line's kind.
        string(REGEX MATCHALL "[{}]" braces "${code}")
        set(kind "{")
        if(code MATCHES "^[ \t]*namespace([ \t]|{)")
          set(kind "ns")
        elseif(line MATCHES "^[ \t]*extern[ \t]+\"C\"[ \t]*{")
          set(kind "C")
        endif()
        foreach(brace IN LISTS braces)
          if(brace STREQUAL "{")
            list(APPEND blocks ${kind})
            set(kind "{")
          elseif(blocks)
            list(POP_BACK blocks)
          endif()
        endforeach()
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
  list(REMOVE_DUPLICATES globals)
  list(SORT globals)
  foreach(name IN LISTS globals)
    string(APPEND patterns "    ${name};\n")
  endforeach()
  set(QV_EXPORT_PATTERNS "${patterns}")
  configure_file(${template} ${out} @ONLY)
endfunction()
