// The desktop program's entry point.
#include "app/startup.hpp"

int main(int argc, char** argv) { tolvane::app::run_app(argc, argv); }
