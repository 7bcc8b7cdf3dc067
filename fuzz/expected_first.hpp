// Included before everything else in the fuzz targets and in clang-tidy's
// parse of every C++ file (scripts/check-tidy). libstdc++ 12 offers
// <expected> only to compilers that announce C++20 concepts in full, which
// clang 16 does not, though it compiles that header. The announcement is
// made for <expected> alone and withdrawn at once, so that no other part of
// the library takes the paths clang 16 cannot follow.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
// The compiler's own macro, so its name is not ours to choose.
#define __cpp_concepts 202002L // NOLINT(readability-identifier-naming)
#include <expected>
#pragma pop_macro("__cpp_concepts")
#pragma clang diagnostic pop
