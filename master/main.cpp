// The master server: start up, then turn the loop until the operator asks it to end.
#include "master/master.h"

int main(int argc, char** argv)
{
    if (const int status = MASTER_Startup(argc, argv); status != MASTER_STARTED)
        return status;
    while (!MASTER_StopRequested())
        MASTER_RunTurn();
    return MASTER_Stop();
}
