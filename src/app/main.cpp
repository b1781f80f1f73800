/*
 * Ends with status 0 when run::run returns, as it does when another instance is found.
 */
#include "app/run.hpp"

int main(int argc, char** argv) {
    run::run(argc, argv);
    return 0;
}
