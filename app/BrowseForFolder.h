#pragma once

// Lets the user pick a folder with the shell's folder browser and copies its path (MAX_PATH
// bytes) into buffer, which the caller has zero-filled. On cancel it says so in a message
// box and leaves buffer as it was.
void BrowseForFolder(char* buffer);
