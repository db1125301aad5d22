// The master server: start up, then turn the loop until the process is ended.
#include "master/master.h"

int main(int argc, char** argv)
{
    if (const int status = MASTER_Startup(argc, argv); status != MASTER_STARTED)
        return status;
    for (;;)
        MASTER_RunTurn();
}
