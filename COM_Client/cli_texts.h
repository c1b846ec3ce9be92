// The client's per-model message texts, exactly as the client writes them
// (note the missing blank in the TKXA texts of GET_BOARD_NUM and IOCMD_LOG).
#pragma once

namespace tkx::tolvane {

struct ModelTexts {
    const char* setComHandle;   // registration: unusable handle (-1)
    const char* setCom;         // registration: failed transfer (-4) or index 0 (-6)
    const char* physicalId;     // numbering gap: one line per card, "%d" its physical number
    const char* exitHandle;     // COM_CLI_Exit: unusable handle (-1)
    const char* exit;           // COM_CLI_Exit: failed exit request (-4)
    const char* boardNum;       // COM_CLI_GetSystemInfo: failed GET_BOARD_NUM (-4)
    const char* log;            // driver-log fetch: failed IOCMD_LOG (-4)
    const char* processIdHandle;
    const char* processId;
    const char* resetHandle;
    const char* reset;
};

inline constexpr ModelTexts kTexts[5] = {
    {"SetComData TKXAhandle Error", "SetComData TKXA Error", "TKXA Physical Id = %d",
     "Exit TKXAhandle Error", "Exit TKXA Error", "GET_BOARD_NUM TKXAError", "IOCMD_LOG TKXAError",
     "GetProcessID TKXAhandle Error", "GetProcessID TKXA Error", "Reset TKXAhandle Error",
     "Reset TKXA Error"},
    {"SetComData TKXBhandle Error", "SetComData TKXB Error", "TKXB Physical Id = %d",
     "Exit TKXBhandle Error", "Exit TKXB Error", "GET_BOARD_NUM TKXB Error", "IOCMD_LOG TKXB Error",
     "GetProcessID TKXBhandle Error", "GetProcessID TKXB Error", "Reset TKXBhandle Error",
     "Reset TKXB Error"},
    {"SetComData TKXChandle Error", "SetComData TKXC Error", "TKXC Physical Id = %d",
     "Exit TKXChandle Error", "Exit TKXC Error", "GET_BOARD_NUM TKXC Error", "IOCMD_LOG TKXC Error",
     "GetProcessID TKXChandle Error", "GetProcessID TKXC Error", "Reset TKXChandle Error",
     "Reset TKXC Error"},
    {"SetComData TKXDhandle Error", "SetComData TKXD Error", "TKXD Physical Id = %d",
     "Exit TKXDhandle Error", "Exit TKXD Error", "GET_BOARD_NUM TKXD Error", "IOCMD_LOG TKXD Error",
     "GetProcessID TKXDhandle Error", "GetProcessID TKXD Error", "Reset TKXDhandle Error",
     "Reset TKXD Error"},
    {"SetComData TKXEhandle Error", "SetComData TKXE Error", "TKXE Physical Id = %d",
     "Exit TKXEhandle Error", "Exit TKXE Error", "GET_BOARD_NUM TKXE Error", "IOCMD_LOG TKXE Error",
     "GetProcessID TKXEhandle Error", "GetProcessID TKXE Error", "Reset TKXEhandle Error",
     "Reset TKXE Error"},
};

}  // namespace tkx::tolvane
