#include "app/startup.hpp"

int main(int argc, char** argv) { return talvora::run(argc, argv); }
