# Warnings for the project's own code, as one interface target: link it, never set flags
# globally, so that third-party headers and generated code keep their own settings.
option(CAMTOOLS_WERROR "Treat warnings on the project's own code as errors" ON)
add_library(camtools_warnings INTERFACE)
target_compile_options(camtools_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  # GCC 12's flow-based warnings misfire at -O2 on inlined std::vector, std::string and
  # std::optional code (GCC bugs 107852, 106199, 105329, 105562); out-of-bounds and uninitialised
  # reads are caught by the ASan and UBSan runs instead.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                             -Wno-restrict -Wno-maybe-uninitialized>
  $<$<BOOL:${CAMTOOLS_WERROR}>:-Werror>)
