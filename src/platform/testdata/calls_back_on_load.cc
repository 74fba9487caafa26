// A library whose constructor calls back into the program that opens it,
// as a library's initialisation may call a function the program defines
// under the name of one it needs. The program's platformTestOnLoad opens a
// library in turn.
extern "C" void platformTestOnLoad();

namespace {
__attribute__((constructor)) void onLoad() { platformTestOnLoad(); }
}  // namespace
