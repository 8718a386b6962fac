/*
 * Entry point handing the arguments to PindrelMacApp::run and returning its result.
 */
#include "ui/PindrelMacApp.h"

int main(int argc, char** argv)
{
    return pindrel::PindrelMacApp::run(argc, argv);
}
