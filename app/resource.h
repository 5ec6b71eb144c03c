// Resource ids of Brantle's one dialog. Written by hand; shared by the resource script and the code.
#pragma once

// Dialog and icon
#define IDD_MAIN 101
#define IDI_MAIN 103

// Controls of IDD_MAIN, in the order of their command ids
#define IDC_BROWSE_SOURCE 1001
#define IDC_SOURCE_PATH 1002
#define IDC_LOG 1003
#define IDC_BROWSE_OUTPUT 1004
#define IDC_OUTPUT_PATH 1005
#define IDC_GENERATE 1006
#define IDC_EXIT 1007
#define IDC_ADD_ENTRY 1008
#define IDC_SHOW_CONSOLE 1009
#define IDC_CLEAR_ENTRIES 1010
