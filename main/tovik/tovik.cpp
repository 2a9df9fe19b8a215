/*
 * Process entry point that hands the command line to the client's Main.
 */
#include "client/main.hpp"

int main(int argc, char** argv) { kelvo::client::Main(argc, argv); }
