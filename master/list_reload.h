// The (re)load of the four IP lists as the master does it: the load with its
// lines, and, when the lists sent to servers changed, every verified server
// marked for a new delivery.
#pragma once

// Loads the lists (printing their lines and the summary), marks every server
// of serverList for a new delivery when banList or whiteList changed, and
// then prints "Ban lists were changed since last refresh".
void MASTER_ReloadLists();
