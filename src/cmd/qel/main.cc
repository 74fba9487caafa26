/*
 * Hands the process arguments to qelcli::Main and returns its result.
 */
#include "cmd/qel/dispatch.h"

int main(int argc, char** argv) { return qelcli::Main(argc, argv); }
