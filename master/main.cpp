// The master server: start up, then turn the loop until the process is ended.
#include "master/master.h"

int main(int argc, char** argv)
{
    MASTER_Startup(argc, argv);
    for (;;)
        MASTER_RunTurn();
}
