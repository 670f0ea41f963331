# The build in parts. The program is always built; each other part has a
# setting of its own:
#   AUTO  built when what it needs is found (the default)
#   ON    what it needs must be found, or the configure fails
#   OFF   left out
# The configure says in one line per part whether it is built, or why not.

# rt_part_setting(<var> <what the part is>)
function(rt_part_setting var description)
  set(${var} AUTO CACHE STRING "${description}: AUTO (when what it needs is found), ON or OFF")
  set_property(CACHE ${var} PROPERTY STRINGS AUTO ON OFF)
endfunction()

# rt_part(<setting var> <label> <result var> [<reason it cannot be built>...])
# Sets <result var> to ON when the part is built, OFF when not.
function(rt_part setting label result)
  string(TOUPPER "${${setting}}" mode)
  if(mode MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(mode ON)
  elseif(mode MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(mode OFF)
  elseif(NOT mode STREQUAL "AUTO")
    # A leading space keeps CMake from wrapping the line.
    message(FATAL_ERROR " ${setting} is '${${setting}}': it takes AUTO, ON or OFF")
  endif()

  list(JOIN ARGN "; " why)
  if(mode STREQUAL "OFF")
    message(STATUS "${label}: left out (${setting}=OFF)")
    set(${result} OFF PARENT_SCOPE)
  elseif(why STREQUAL "")
    message(STATUS "${label}: built")
    set(${result} ON PARENT_SCOPE)
  elseif(mode STREQUAL "ON")
    message(FATAL_ERROR " ${label}: ${setting}=ON, but ${why}")
  else()
    message(STATUS "${label}: left out: ${why}")
    set(${result} OFF PARENT_SCOPE)
  endif()
endfunction()

# rt_check_switch(<var>...): a yes-or-no setting that says neither is
# refused, as a part's setting is; CMake would take 'maybe' as ON.
function(rt_check_switch)
  foreach(var IN LISTS ARGN)
    string(TOUPPER "${${var}}" value)
    if(NOT value MATCHES "^(ON|YES|TRUE|Y|1|OFF|NO|FALSE|N|0)$")
      message(FATAL_ERROR " ${var} is '${${var}}': it takes ON or OFF")
    endif()
  endforeach()
endfunction()

# rt_require(<reasons var> <found> <what> <Debian package>): when <found> is
# false, appends "<what> not found (Debian: <package>)" to the reasons.
function(rt_require reasons found what package)
  if(NOT found)
    list(APPEND ${reasons} "${what} not found (Debian: ${package})")
    set(${reasons} "${${reasons}}" PARENT_SCOPE)
  endif()
endfunction()

# rt_require_parts(<reasons var> <have var>:<reason>...): the parts built
# before this one that it needs; each left out appends its reason.
function(rt_require_parts reasons)
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" ":" colon)
    string(SUBSTRING "${entry}" 0 ${colon} have)
    math(EXPR colon "${colon} + 1")
    string(SUBSTRING "${entry}" ${colon} -1 reason)
    if(NOT ${have})
      list(APPEND ${reasons} "${reason}")
    endif()
  endforeach()
  set(${reasons} "${${reasons}}" PARENT_SCOPE)
endfunction()

# rt_require_programs(<reasons var> <program>:<Debian package>...): the
# programs the tests run, found on the PATH.
function(rt_require_programs reasons)
  foreach(entry IN LISTS ARGN)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 package)
    find_program(RT_PROGRAM_${program} ${program})
    rt_require(${reasons} "${RT_PROGRAM_${program}}" "${program}" ${package})
  endforeach()
  set(${reasons} "${${reasons}}" PARENT_SCOPE)
endfunction()

# rt_python_missing(<out var> <python> <module>...): the modules that
# <python> cannot find.
function(rt_python_missing out python)
  execute_process(
    COMMAND "${python}" -c
            "import importlib.util, sys; print(';'.join(m for m in sys.argv[1:] if importlib.util.find_spec(m) is None))"
            ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE missing ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    set(missing ${ARGN})
  endif()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

function(_rt_python_has_modules result candidate)
  rt_python_missing(missing "${candidate}" ${_rt_python_modules})
  if(missing)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# rt_find_python(<reasons var> <module>...): Python 3 with these modules, as
# find_package(Python3) gives it. Unless Python3_EXECUTABLE is set, that is
# the first python3 on the PATH that has them all (a virtualenv's or
# pyenv's may not), else the one FindPython3 picks.
macro(rt_find_python reasons)
  set(_rt_python_modules ${ARGN})
  set(_rt_python_given "${Python3_EXECUTABLE}")
  if(NOT Python3_EXECUTABLE)
    find_program(_rt_python3 NAMES python3 VALIDATOR _rt_python_has_modules NO_CACHE)
    if(_rt_python3)
      set(Python3_EXECUTABLE "${_rt_python3}" CACHE FILEPATH "Python 3 that runs the Python tests")
    endif()
  endif()
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(NOT Python3_Interpreter_FOUND AND _rt_python_given)
    list(APPEND ${reasons} "Python3_EXECUTABLE is ${_rt_python_given}, which is not a Python 3 that runs \
(name another, or leave the setting out)")
  elseif(NOT Python3_Interpreter_FOUND)
    list(APPEND ${reasons} "Python 3 not found (Debian: python3)")
  else()
    rt_python_missing(_rt_missing "${Python3_EXECUTABLE}" ${_rt_python_modules})
    if(_rt_missing)
      list(TRANSFORM _rt_missing TOLOWER OUTPUT_VARIABLE _rt_packages)
      list(TRANSFORM _rt_packages REPLACE "_" "-")
      list(TRANSFORM _rt_packages PREPEND "python3-")
      list(JOIN _rt_missing ", " _rt_missing)
      list(JOIN _rt_packages " " _rt_packages)
      list(APPEND ${reasons} "${Python3_EXECUTABLE} cannot import ${_rt_missing} (Debian: ${_rt_packages}, \
or name another Python with -DPython3_EXECUTABLE=...)")
    endif()
  endif()
endmacro()
