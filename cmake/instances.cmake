# The explicit instances of the engine's templates, generated at configure time from the list at
# the end of this file: every combination of algebra, coefficient type and word width the library
# provides, cut into translation units of similar size so that they compile in parallel.
#
# Each piece is a template under src/ (*.cpp.in): a small translation unit whose lines between
# @FOR_EACH_WIDTH@ and @END@ are repeated for every width of the unit. A unit is one or more
# pieces, each written with the unit's coefficient type and widths and with its own algebra:
#   @W@ width   @C@ coefficient type   @A@ algebra   @E@ engine traits   @B@ stored-term basis
#   @C_HEADER@, @A_HEADER@, @E_HEADER@, @B_HEADER@   the headers that declare them

set(TARVEX_INSTANCE_DIR ${CMAKE_BINARY_DIR}/instances)
set(TARVEX_INSTANCE_SOURCES "")

# The names the templates use for each algebra.
set(TARVEX_pauli_A pauli::PauliAlgebra)
set(TARVEX_pauli_A_HEADER pauli/algebra.h)
set(TARVEX_pauli_E pauli::PauliEngineTraits)
set(TARVEX_pauli_E_HEADER pauli/engine.h)
set(TARVEX_pauli_B pauli::PauliBasis)
set(TARVEX_pauli_B_HEADER pauli/termsum.h)
set(TARVEX_majorana_A majorana::MajoranaAlgebra)
set(TARVEX_majorana_A_HEADER majorana/algebra.h)
set(TARVEX_majorana_E majorana::MajoranaEngineTraits)
set(TARVEX_majorana_E_HEADER majorana/engine.h)
set(TARVEX_majorana_B majorana::MajoranaBasis)
set(TARVEX_majorana_B_HEADER majorana/termsum.h)

# tarvex_instance_unit(<name> [C <coefficient type>] [WIDTHS <w>...] PIECES <template>[:<algebra>]...)
# writes ${TARVEX_INSTANCE_DIR}/<name>.cpp (only when its text changes) and adds it to
# TARVEX_INSTANCE_SOURCES.
function(tarvex_instance_unit name)
  cmake_parse_arguments(PARSE_ARGV 1 U "" "C" "WIDTHS;PIECES")
  set(C ${U_C})
  if(C STREQUAL "surrogate::SymbolicCoeff")
    set(C_HEADER surrogate/symcoeff.h)
  else()
    set(C_HEADER core/engine/coeff_traits.h)
  endif()
  set(text "// Generated from cmake/instances.cmake: do not edit.\n")
  foreach(piece IN LISTS U_PIECES)
    string(REPLACE ":" ";" parts "${piece}")
    list(GET parts 0 template)
    list(LENGTH parts n_parts)
    if(n_parts GREATER 1)
      list(GET parts 1 algebra)
      foreach(v A A_HEADER E E_HEADER B B_HEADER)
        set(${v} "${TARVEX_${algebra}_${v}}")
      endforeach()
    endif()
    set(path ${CMAKE_SOURCE_DIR}/src/${template})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} content)
    string(FIND "${content}" "@FOR_EACH_WIDTH@\n" begin)
    string(FIND "${content}" "@END@\n" end)
    if(begin EQUAL -1)
      set(head "${content}")
      set(body "")
      set(tail "")
    else()
      string(SUBSTRING "${content}" 0 ${begin} head)
      math(EXPR body_begin "${begin} + 17")  # past "@FOR_EACH_WIDTH@\n"
      math(EXPR body_length "${end} - ${body_begin}")
      math(EXPR tail_begin "${end} + 6")  # past "@END@\n"
      string(SUBSTRING "${content}" ${body_begin} ${body_length} body)
      string(SUBSTRING "${content}" ${tail_begin} -1 tail)
    endif()
    string(CONFIGURE "${head}" out @ONLY)
    string(APPEND text "\n${out}")
    if(NOT body STREQUAL "")
      foreach(W IN LISTS U_WIDTHS)
        string(CONFIGURE "${body}" out @ONLY)
        string(APPEND text "${out}")
      endforeach()
    endif()
    string(CONFIGURE "${tail}" out @ONLY)
    string(APPEND text "${out}")
  endforeach()
  file(CONFIGURE OUTPUT ${TARVEX_INSTANCE_DIR}/${name}.cpp CONTENT "${text}")
  set(TARVEX_INSTANCE_SOURCES ${TARVEX_INSTANCE_SOURCES} ${TARVEX_INSTANCE_DIR}/${name}.cpp PARENT_SCOPE)
endfunction()

# ---- the list ----

# The widths of algebra::kWidths (core/algebra/strings.h), in groups of similar compile time.
set(TARVEX_WIDTH_GROUPS "1,2,4,8" "16,32,64")

foreach(group IN LISTS TARVEX_WIDTH_GROUPS)
  string(REPLACE "," ";" widths "${group}")
  string(REPLACE "," "_" tag "w${group}")
  # The numerical engines: the store, both algebras and both engines' runs, per coefficient type.
  foreach(C float double)
    tarvex_instance_unit(engine_${C}_${tag} C ${C} WIDTHS ${widths} PIECES
      core/engine/instances/store.cpp.in
      core/engine/instances/rotation.cpp.in:pauli core/engine/instances/algebra.cpp.in:pauli
      core/engine/instances/rotation.cpp.in:majorana core/engine/instances/algebra.cpp.in:majorana
      core/engine/instances/entry.cpp.in:pauli core/engine/instances/entry.cpp.in:majorana)
  endforeach()
  # The surrogate build: its store, flush, rotations, compilation and build loop.
  tarvex_instance_unit(surrogate_${tag} C surrogate::SymbolicCoeff WIDTHS ${widths} PIECES
    surrogate/instances/store.cpp.in surrogate/instances/flush.cpp.in
    core/engine/instances/rotation.cpp.in:pauli core/engine/instances/rotation.cpp.in:majorana
    surrogate/instances/compile.cpp.in:pauli surrogate/instances/compile.cpp.in:majorana
    surrogate/instances/build.cpp.in:pauli surrogate/instances/build.cpp.in:majorana)
endforeach()

# The term sums behind the Python classes, one unit per algebra.
foreach(algebra pauli majorana)
  tarvex_instance_unit(term_table_${algebra} PIECES core/storage/instances/term_table.cpp.in:${algebra})
endforeach()

# Units of an earlier list go.
file(GLOB TARVEX_STALE_INSTANCES ${TARVEX_INSTANCE_DIR}/*.cpp)
list(REMOVE_ITEM TARVEX_STALE_INSTANCES ${TARVEX_INSTANCE_SOURCES})
if(TARVEX_STALE_INSTANCES)
  file(REMOVE ${TARVEX_STALE_INSTANCES})
endif()
