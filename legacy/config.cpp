// load_configfile: configures one card from a key=value file: the card's
// system alarm, each axis's inputs, output mode, home mode, encoder and
// backlash, and the logic of the card's general inputs.
#include <cstdio>
#include <mutex>
#include <string>

#include "legacy/inifile.h"
#include "legacy/legacy.h"

using namespace tkx::legacy;

namespace {

// One reader for the process; a load holds it for its whole call.
CIniFile g_ini_file;
std::mutex g_ini_lock;

constexpr uint32_t kTypeIo = 22;

// The axis's command read-back; bits 9 and 10 hold its encoder multiple.
constexpr uint32_t kCommandReadBack = 0x38;
constexpr uint32_t kMultipleShift = 9;

struct Model {
    const char* name;
    uint32_t type;
    bool full;  // alarm and encoder keys
    int32_t axes;
    int32_t inputs;
};
constexpr Model kModels[] = {
    {"TKXD", 56, true, 8, 32}, {"TKXC", 52, true, 4, 16}, {"TKXB", 24, false, 8, 24},
    {"TKXA", 20, false, 4, 12}, {"TKXE", 22, false, 0, 16},
};

// A key's integer, 0 when missing or empty.
int32_t Int(const std::string& key) {
    int32_t v = 0;
    g_ini_file.GetKeyInt(key, &v);
    return v;
}
std::string Key(const char* name, int32_t n) { return name + std::to_string(n); }

// The state test made before each motion-library call of a loader.
bool StateOk() {
    if (g_init_flag.get() == kBoardInit) return true;
    LogMessage(kMsgNotInit, "sys not init!");
    return false;
}

// The encoder multiple an axis holds, from its command read-back: bit 9
// alone 1, bit 10 alone 2, neither 4 (both, which the motion library never
// writes, is taken as 4). False when the read-back cannot be read.
bool CardMultiple(int32_t axis, int32_t* multiple) {
    uint32_t readBack = 0;
    if (AXC_ReadAxisReg(axis, kCommandReadBack, &readBack) != 0) return false;
    const uint32_t bits = (readBack >> kMultipleShift) & 3u;
    *multiple = bits == 1 ? 1 : bits == 2 ? 2 : 4;
    return true;
}

// Applies the keys of one axis position; false at the first refusal.
bool LoadAxis(const Model& m, int32_t axis, int32_t k) {
    const int32_t enableEl = Int(Key("EnableEl", k)), enableOrg = Int(Key("EnableOrg", k));
    const int32_t elLogic = Int(Key("ElLogic", k)), orgLogic = Int(Key("OrgLogic", k));
    const int32_t outMode = Int(Key("OutMode", k)), homeMode = Int(Key("HomeMode", k));
    const int32_t enableBacklash = Int(Key("EnableBacklash", k));
    int32_t enableAlm = 0, almLogic = 0, encMode = 0, encMultiple = 0, encDir = 0;
    if (m.full) {
        enableAlm = Int(Key("EnableAlm", k));
        almLogic = Int(Key("AlmLogic", k));
        encMode = Int(Key("EncoderMode", k));
        encMultiple = Int(Key("EncoderMultiple", k));
        encDir = Int(Key("EncoderCountDir", k));
    }
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    if (!StateOk() || AXC_EnableEl(axis, u(enableEl)) != 0) return false;
    if (!StateOk() || AXC_EnableOrg(axis, u(enableOrg)) != 0) return false;
    if (m.full && (!StateOk() || AXC_EnableAlm(axis, u(enableAlm)) != 0)) return false;
    if (!StateOk() || AXC_SetElLogic(axis, u(elLogic)) != 0) return false;
    if (!StateOk() || AXC_SetOrgLogic(axis, u(orgLogic)) != 0) return false;
    if (m.full && (!StateOk() || AXC_SetAlmLogic(axis, u(almLogic)) != 0)) return false;
    if (!StateOk() || AXC_SetOutMode(axis, u(outMode), 0) != 0) return false;
    if (!StateOk() || set_home_mode(axis, homeMode) != 0) return false;
    if (m.full) {
        // A multiple that reads as 0 is not sent: the card keeps its own, and
        // the mode and count direction go with it.
        if (encMultiple == 0 && (!StateOk() || !CardMultiple(axis, &encMultiple))) return false;
        if (!StateOk() || set_encoder_mode(axis, encMode, encMultiple, 0, encDir) != 0) return false;
    }
    if (!StateOk()) return false;
    if (enableBacklash == 1) {
        const int32_t step = Int(Key("BacklashStep", k));
        return AXC_StartBacklash(axis) == 0 && set_backlash(axis, step) == 0;
    }
    return AXC_EndBacklash(axis) == 0;
}

bool LoadInputLogic(int32_t card, int32_t inputs) {
    for (int32_t j = 1; j <= inputs; ++j)
        if (set_geInputLogic(card, j, Int(Key("InputLogic", j))) != 0) return false;
    return true;
}

// load_axis_config_full and load_axis_config_basic: the keys the model has.
bool LoadAxes(const Model& m, int32_t card, int32_t first) {
    for (int32_t k = 1; k <= m.axes; ++k) {
        if (!StateOk()) continue;
        AxisStatusFlags flags{};
        if (AXC_ReadStatus(first + k - 1, &flags) == 0 && flags.motionDone != 1) return false;
    }
    for (int32_t k = 1; k <= m.axes; ++k)
        if (!LoadAxis(m, first + k - 1, k)) return false;
    return LoadInputLogic(card, m.inputs);
}

int32_t Load(int32_t card, const char* path) {
    if (g_init_flag.get() != kBoardInit) {
        LogMessage(kMsgNotInit, "sys not init!");
        return -1;
    }
    if (card < 1 || card > AXC_GetBoardNum()) {
        LogMessage(kMsgParameter, "cardno error");
        return -1;
    }
    CIniFile::Refusal why = CIniFile::Refusal::None;
    if (!g_ini_file.Open(path, &why)) {
        // The caller's path is an argument of the format, never part of it.
        const std::string reason =
            why == CIniFile::Refusal::NotRegular ? std::string("it is not a regular file!")
            : why == CIniFile::Refusal::TooLarge
                ? "it is larger than " + std::to_string(CIniFile::kMaxBytes) + " bytes!"
                : std::string("Please verify the file exists!");
        char text[256];
        std::snprintf(text, sizeof text, "Open  the  %s  fail,%s", path ? path : "", reason.c_str());
        LogMessage(kMsgParameter, text);
        return -1;
    }
    struct Closer {
        ~Closer() { g_ini_file.Close(); }
    } closer;
    uint32_t type = 0;
    if (AXC_ReadCardType(card, &type) != 0) return -1;
    std::string name;
    const Model* model = nullptr;
    if (g_ini_file.GetKeyValue("CardType", &name) == 0)
        for (const Model& m : kModels)
            if (name == m.name) {
                model = &m;
                break;
            }
    if (!model) {
        LogMessage(kMsgParameter, "config file error");
        return -1;
    }
    if (model->type != type) {
        LogMessage(kMsgParameter, "filetype not equal cardtype");
        return -1;
    }
    if (type == kTypeIo) return LoadInputLogic(card, model->inputs) ? 0 : -1;

    int32_t first = 1;
    for (int32_t c = 1; c < card; ++c) {
        const int32_t n = get_axe(c);
        if (n <= 0) return -1;
        first += n;
    }
    const int32_t almLogic = Int("CardAlmLogic"), enableAlm = Int("EnableCardAlm");
    if (enable_card_alm(card, enableAlm) != 0 || set_card_alm_logic(card, almLogic) != 0) return -1;
    return LoadAxes(*model, card, first) ? 0 : -1;
}

}  // namespace

SENDRA_API int32_t TKX_CALL load_configfile(int32_t card, const char* path) {
    std::lock_guard<std::mutex> lock(g_ini_lock);
    return Load(card, path);
}
