// Channels (one wall seen by one eye) and pipes (one window and one display
// process each), built from the configured walls before the first fork; the
// start of the display processes; their start-up up to the window; view-mask
// files; and the queries about pipes and channels.
#include "cave/cave.pipes.h"
#include "cave/cave.distrib.h"
#include "cave/cave.util.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.display.h"
#include "cave/cave.config.h"
#include "cave/cave.opengl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Side in pixels given to a windowed wall whose configured width or height is negative;
// CAVEGetWallGeom applies it to each dimension separately.
constexpr int kDefaultWindowSize = 512;

// The pipe array of this process.  The shared frame record points to it as
// well; this reference keeps it reachable in process memory for leak
// checkers, which do not look into shared segments.
CAVE_PIPE_ST *processPipes = nullptr;
// Paths must be shorter than this, so at most 4095 characters are accepted; a longer one counts as
// a file that did not open.
constexpr size_t kMaxViewmaskPath = 4096;

// A both-eyes wall satisfies this test and drawsRight alike, which is how one wall comes to have
// two channels.
bool drawsLeft(int eyes)
{
    return eyes == CAVE_LEFT_EYE || eyes == CAVE_BOTH_EYES;
}

bool drawsRight(int eyes)
{
    return eyes == CAVE_RIGHT_EYE || eyes == CAVE_BOTH_EYES;
}

// Gives 0 for an entry outside 1 to CAVE_NUM_WALL_IDS - 1, and callers skip 0. The result indexes
// the per-wall configuration arrays, so the range check has to come before any such lookup. The
// index itself must already lie within numActiveWalls.
int activeWall(const CAVE_CONFIG_ST *config, int index)
{
    int wall = config->Walls[index];
    return wall > 0 && wall < CAVE_NUM_WALL_IDS ? wall : 0;
}

// Clamped because the result bounds loops over the Walls array: a configured count of -1 gives no
// walls, and one above CAVE_MAX_WALLS stops at the array's end.
int numActiveWalls(const CAVE_CONFIG_ST *config)
{
    return std::clamp(config->NumWalls, 0, CAVE_MAX_WALLS);
}

// Heap copy that the caller frees. Null becomes an empty string, so display names can be compared
// with strcmp without a null test.
char *copyOf(const char *text)
{
    return strdup(text ? text : "");
}

// Wall ids with a channel in the pipe, each once, ascending.
std::set<int> wallsOf(const CAVE_PIPE_ST *pipe)
{
    std::set<int> walls;
    for (int i = 0; i < pipe->NumChannels; i++)
        walls.insert(pipe->Channels[i].Wall);
    return walls;
}

// Going through the set of walls runs a command once per wall, even when the pipe has a channel
// for each eye of it. system() waits for the command to end, so the commands run one after another
// in ascending wall order; a nonzero exit status is not acted on.
void runWallCommands(const CAVE_PIPE_ST *pipe, char *const commands[CAVE_NUM_WALL_IDS])
{
    for (int wall : wallsOf(pipe)) {
        const char *command = commands[wall];
        if (!command)
            continue;
        CAVEFPrintf(stderr, "CAVE: running command \"%s\"\n", command);
        // Configured commands are the room's own start and stop scripts;
        // running them through the shell is their purpose.
        if (system(command) == -1)
            CAVEPerror("system");
    }
}

// ---------------------------------------------------------------------------
// View-mask files

// Reads "count vertex..." polygons.  A file that ends early, or a count that
// cannot be read or is out of range, ends the list: the polygon being read
// keeps the vertices read so far, later ones keep no vertices.
struct ViewmaskPolygons {
    std::vector<std::vector<std::pair<float, float>>> polygons;
};

// Returns false only when the polygon count is missing or out of range. Later trouble still gives
// a valid mask: for "2 3 0,0 1,0" and then the end of the file, the first polygon keeps two
// vertices and the second stays empty.
bool readViewmask(FILE *file, ViewmaskPolygons *mask)
{
    int numPolygons = 0;
    if (fscanf(file, "%d", &numPolygons) != 1 || numPolygons <= 0 || numPolygons > CAVE_VIEWMASK_MAX_POLYGONS)
        return false;
    // Sized to the announced count up front, so polygons that are never reached still exist, with
    // no vertices.
    mask->polygons.resize(numPolygons);
    for (auto &polygon : mask->polygons) {
        int numVertices = 0;
        if (fscanf(file, "%d", &numVertices) != 1 || numVertices < 0 || numVertices > CAVE_VIEWMASK_MAX_VERTICES)
            break;
        for (int v = 0; v < numVertices; v++) {
            float x, y;
            // The comma must follow x directly, while white space is accepted before either
            // number. A pair that is cut short is dropped whole.
            if (fscanf(file, "%f,%f", &x, &y) != 2)
                return true;
            polygon.emplace_back(x, y);
        }
    }
    return true;
}

// Turns the vectors into the plain C record, in which NumVertices and Vertices are parallel arrays
// indexed by polygon. Each array is its own allocation, which is the layout CAVEFreeViewmask takes
// apart.
CAVE_VIEWMASK_ST *toRecord(const ViewmaskPolygons &read)
{
    auto *mask = static_cast<CAVE_VIEWMASK_ST *>(calloc(1, sizeof(CAVE_VIEWMASK_ST)));
    int n = static_cast<int>(read.polygons.size());
    mask->NumPolygons = n;
    mask->NumVertices = static_cast<int *>(calloc(n, sizeof(int)));
    mask->Vertices = static_cast<float(**)[2]>(calloc(n, sizeof(float(*)[2])));
    for (int p = 0; p < n; p++) {
        const auto &polygon = read.polygons[p];
        mask->NumVertices[p] = static_cast<int>(polygon.size());
        // The extra element keeps the request above zero bytes, since calloc may return null for
        // an empty polygon otherwise.
        mask->Vertices[p] = static_cast<float(*)[2]>(calloc(polygon.size() + 1, sizeof(float[2])));
        for (size_t v = 0; v < polygon.size(); v++) {
            mask->Vertices[p][v][0] = polygon[v].first;
            mask->Vertices[p][v][1] = polygon[v].second;
        }
    }
    return mask;
}

// A relative name is tried under etc/ in the directory CAVEFullPathName resolves against, then as
// given, relative to the working directory. The first therefore hides a file of the same name in
// the second. An absolute name is tried only as given.
FILE *openViewmaskFile(const char *name)
{
    struct stat info;
    if (name[0] != '/') {
        std::string inHome = std::string("etc/") + name;
        char *full = CAVEFullPathName(inHome.c_str());
        FILE *file = full && strlen(full) < kMaxViewmaskPath ? CAVEOpenRegularFile(full, &info) : nullptr;
        free(full);
        if (file)
            return file;
    }
    return strlen(name) < kMaxViewmaskPath ? CAVEOpenRegularFile(name, &info) : nullptr;
}

// ---------------------------------------------------------------------------
// Pipe geometry

struct Rect {
    int X, Y, Width, Height;
};

// Bounding box of two rectangles given by left and bottom edges and sizes.
Rect boundingBox(const Rect &a, const Rect &b)
{
    int left = std::min(a.X, b.X);
    int bottom = std::min(a.Y, b.Y);
    // Right and top are the last pixels covered, hence the -1 here and the +1 when sizes are
    // formed again. Boxes at x 0 and x 100, with widths 100 and 50, have right edges 99 and 149,
    // so the result is 149 - 0 + 1 = 150 wide.
    int right = std::max(a.X + a.Width - 1, b.X + b.Width - 1);
    int top = std::max(a.Y + a.Height - 1, b.Y + b.Height - 1);
    return {left, bottom, right - left + 1, top - bottom + 1};
}

void setPipeRect(CAVE_PIPE_ST *pipe, const CAVE_WALL_DISPLAY_ST &wall)
{
    pipe->X = wall.X;
    pipe->Y = wall.Y;
    pipe->Width = wall.Width;
    pipe->Height = wall.Height;
    pipe->Window = wall.Window;
}

} // namespace

// ---------------------------------------------------------------------------
// Channels and pipes

void CAVEGetStereoFlag(CAVE_ROOT_ST *root)
{
    const CAVE_CONFIG_ST *config = root->Config;
    int eyes = 0;
    for (int i = 0; i < numActiveWalls(config); i++) {
        int wall = activeWall(config, i);
        if (!wall)
            continue;
        // Bit 1 stands for the left eye and bit 2 for the right, collected over all walls. One
        // wall for the left eye and another for the right therefore make 3, which is stereo,
        // although neither wall shows both eyes.
        eyes |= (drawsLeft(config->WallEyes[wall]) ? 1 : 0) | (drawsRight(config->WallEyes[wall]) ? 2 : 0);
    }
    root->Shared->Stereo = eyes == 3;
}

// CAVEInitPipes sizes its channel array with this count and then fills it without a bounds check,
// so both must use the same wall and eye tests. A change to one has to be made in the other.
int CAVECountChannels(CAVE_ROOT_ST *root)
{
    const CAVE_CONFIG_ST *config = root->Config;
    int count = 0;
    for (int i = 0; i < numActiveWalls(config); i++) {
        int wall = activeWall(config, i);
        if (wall)
            count += (drawsLeft(config->WallEyes[wall]) ? 1 : 0) + (drawsRight(config->WallEyes[wall]) ? 1 : 0);
    }
    return count;
}

void CAVEInitChannelData(CAVE_ROOT_ST *root, CAVE_CHANNEL_ST *channel, int wall, int eye)
{
    const CAVE_CONFIG_ST *config = root->Config;
    // Per-eye configuration arrays hold the left eye at index 0 and the right eye at index 1.
    int e = eye == CAVE_LEFT_EYE ? 0 : 1;
    channel->Wall = wall;
    channel->Eye = eye;
    channel->XMin = config->Viewport[wall][e][0];
    // A negative maximum is kept here; CAVEGetPipeGeometry later replaces it by the wall's full
    // extent, once the wall's size is known.
    channel->XMax = config->Viewport[wall][e][1];
    channel->YMin = config->Viewport[wall][e][2];
    channel->YMax = config->Viewport[wall][e][3];
    channel->Colormask = config->Colormask[wall][e];
    const char *maskName = config->ViewportMask[wall][e];
    channel->Viewmask = maskName ? CAVELoadViewmask(maskName) : nullptr;
    channel->Window = config->WallDisplay[wall].Window;
    channel->Display = copyOf(config->WallDisplay[wall].Display);
}

// A channel joins the pipe of an earlier channel of the same wall; failing that, if its wall has
// no window of its own, the pipe of the first earlier channel with the same display string;
// failing that, it opens a new pipe. With wall A unwindowed and wall B windowed on one display,
// both seen by both eyes, the channels A, A, B, B get pipes 0, 0, 1, 1.
int CAVEAssignPipeNumbers(const CAVE_CHANNEL_ST *channels, int n, int *pipeOf)
{
    int numPipes = 0;
    for (int i = 0; i < n; i++) {
        // The value -1 marks a channel without a pipe and keeps the search loops running; the
        // first match ends them. Earlier entries are already 0 or more, so copying one always
        // settles the channel.
        pipeOf[i] = -1;
        for (int j = 0; j < i && pipeOf[i] < 0; j++)
            if (channels[j].Wall == channels[i].Wall)
                pipeOf[i] = pipeOf[j];
        for (int j = 0; j < i && pipeOf[i] < 0 && !channels[i].Window; j++)
            if (strcmp(channels[j].Display, channels[i].Display) == 0)
                pipeOf[i] = pipeOf[j];
        if (pipeOf[i] < 0)
            pipeOf[i] = numPipes++;
    }
    return numPipes;
}

void CAVEInitPipeData(CAVE_PIPE_ST *pipe, int number, const CAVE_CHANNEL_ST *channels, int n, const int *pipeOf)
{
    pipe->Number = number;
    pipe->NumChannels = static_cast<int>(std::count(pipeOf, pipeOf + n, number));
    pipe->Channels = static_cast<CAVE_CHANNEL_ST *>(calloc(std::max(pipe->NumChannels, 1), sizeof(CAVE_CHANNEL_ST)));
    int next = 0;
    for (int i = 0; i < n; i++) {
        if (pipeOf[i] != number)
            continue;
        // The structure copy takes over the view-mask pointer as it is, while the display string
        // is duplicated on the next line. That is why CAVEInitPipes may free the temporary
        // channels' strings but must leave their masks alone.
        pipe->Channels[next] = channels[i];
        pipe->Channels[next].Display = copyOf(channels[i].Display);
        next++;
    }
    // Channels share a pipe only through the same wall or an equal display string, so the first
    // channel's string holds for all of them.
    pipe->Display = copyOf(pipe->NumChannels > 0 ? pipe->Channels[0].Display : "");
    pipe->Master = number == 0;
}

// Must run before the display processes are forked: the pipe array is ordinary heap memory, and a
// child can follow the pointer in the shared record only because it inherits the array at the same
// address.
void CAVEInitPipes(CAVE_ROOT_ST *root)
{
    const CAVE_CONFIG_ST *config = root->Config;
    int n = CAVECountChannels(root);
    std::vector<CAVE_CHANNEL_ST> channels(n);
    int next = 0;
    for (int i = 0; i < numActiveWalls(config); i++) {
        int wall = activeWall(config, i);
        if (!wall)
            continue;
        if (drawsLeft(config->WallEyes[wall]))
            CAVEInitChannelData(root, &channels[next++], wall, CAVE_LEFT_EYE);
        if (drawsRight(config->WallEyes[wall]))
            CAVEInitChannelData(root, &channels[next++], wall, CAVE_RIGHT_EYE);
    }
    std::vector<int> pipeOf(n);
    int numPipes = CAVEAssignPipeNumbers(channels.data(), n, pipeOf.data());
    // At least one element is requested, so the array pointer does not depend on what calloc
    // returns for zero elements; NumPipes still tells that there are none.
    auto *pipes = static_cast<CAVE_PIPE_ST *>(calloc(std::max(numPipes, 1), sizeof(CAVE_PIPE_ST)));
    processPipes = pipes;
    for (int p = 0; p < numPipes; p++)
        CAVEInitPipeData(&pipes[p], p, channels.data(), n, pipeOf.data());
    // Each pipe holds its own copies; the temporary channels' strings go.
    for (auto &channel : channels)
        free(channel.Display);
    root->Shared->NumPipes = numPipes;
    root->Shared->Pipes = pipes;
    root->Shared->MasterWall = numActiveWalls(config) > 0 ? config->Walls[0] : 0;
}

CAVE_VIEWMASK_ST *CAVELoadViewmask(const char *name)
{
    if (!name || !name[0])
        return nullptr;
    FILE *file = openViewmaskFile(name);
    if (!file)
        return nullptr;
    ViewmaskPolygons read;
    bool valid = readViewmask(file, &read);
    fclose(file);
    return valid ? toRecord(read) : nullptr;
}

void CAVEFreeViewmask(CAVE_VIEWMASK_ST *mask)
{
    if (!mask)
        return;
    // The vertex arrays go first, because their addresses are held in the table freed after them.
    for (int p = 0; p < mask->NumPolygons; p++)
        free(mask->Vertices[p]);
    free(mask->Vertices);
    free(mask->NumVertices);
    free(mask);
}

// ---------------------------------------------------------------------------
// Display processes

void CAVEDisplayStart(void)
{
    CAVE_SHARED_ST *shared = CAVEptr->Shared;
    if (shared->NumPipes == 0) {
        CAVEFPrintf(stderr, "CAVE WARNING: No pipes are active\n");
        pid_t pid = CAVEForkProcess(CAVE_DISPLAY_PROCESS, 0);
        if (pid < 0) {
            CAVEFPrintf(stderr, "CAVE ERROR (CAVEInit): display fork failed\n");
            CAVETerminate(1);
        }
        if (pid == 0)
            CAVEDummyDisplayLoop();
        return;
    }
    // Quit is tested before each fork, so a shutdown that begins during start-up keeps further
    // pipes from being started.
    for (int i = 0; i < shared->NumPipes && !CAVESync->Quit; i++) {
        pid_t pid = CAVEForkProcess(CAVE_DISPLAY_PROCESS, i);
        if (pid < 0) {
            CAVEFPrintf(stderr, "CAVE ERROR (CAVEInit): display fork failed\n");
            CAVETerminate(1);
        }
        if (pid == 0) {
            CAVEptr->CurrentPipe = &shared->Pipes[i];
            // Cluster nodes have a loop of their own; without cluster
            // distribution every node draws with the ordinary loop.
            if (CAVEConfig->Distribution != CAVE_DISTRIB_NONE)
                CAVEDistribDisplayLoop();
            CAVEDisplayLoop();
        }
        // The pipe's environment and init commands are done once it posts.
        CAVEipcPSema(CAVEptr, shared->StartSema);
    }
}

void CAVEIdentifyDisplayProcess(const CAVE_PIPE_ST *pipe)
{
    std::string names;
    for (int wall : wallsOf(pipe)) {
        if (!names.empty())
            names += ",";
        names += CAVEWallName(wall);
    }
    CAVEFPrintf(stderr, "CAVE pipe #%d (%s) started: PID=%d\n", pipe->Number, names.c_str(), CAVEProcessID());
}

void CAVERunInitCommands(const CAVE_PIPE_ST *pipe)
{
    runWallCommands(pipe, CAVEConfig->WallInitCommand);
}

void CAVERunExitCommands(const CAVE_PIPE_ST *pipe)
{
    runWallCommands(pipe, CAVEConfig->WallExitCommand);
}

// The order matters. The environment is set before the wall commands so that they inherit it, and
// the semaphore is posted after them so that the next pipe is forked only when they have ended.
// Geometry and window come after the post, so different pipes may do that work at the same time.
void CAVEInitGfx(CAVE_PIPE_ST *pipe)
{
    CAVEIdentifyDisplayProcess(pipe);
    if (pipe->Display && pipe->Display[0])
        putenv(pipe->Display);
    CAVERunInitCommands(pipe);
    CAVEipcVSema(CAVEptr, CAVEptr->Shared->StartSema);
    CAVEGetPipeGeometry(CAVEptr, pipe);
    CAVECreateWindow(pipe, CAVEConfig->StereoBuffer);
}

// Only negative sizes are replaced, each dimension by itself: a windowed wall of -1 by 300 becomes
// 512 by 300. The result is stored in the configuration record, so a second channel of the wall
// finds it settled.
void CAVEGetWallGeom(CAVE_WALL_DISPLAY_ST *wallDisplay)
{
    if (wallDisplay->Width < 0)
        wallDisplay->Width = wallDisplay->Window ? kDefaultWindowSize : CAVEGetScreenWidth();
    if (wallDisplay->Height < 0)
        wallDisplay->Height = wallDisplay->Window ? kDefaultWindowSize : CAVEGetScreenHeight();
}

// Call once per pipe: the second loop adds offsets to the viewports in place, and another call
// would add them again wherever a wall does not start at the pipe's origin.
void CAVEGetPipeGeometry(CAVE_ROOT_ST *root, CAVE_PIPE_ST *pipe)
{
    for (int i = 0; i < pipe->NumChannels; i++) {
        CAVE_CHANNEL_ST *channel = &pipe->Channels[i];
        CAVE_WALL_DISPLAY_ST &wall = root->Config->WallDisplay[channel->Wall];
        CAVEGetWallGeom(&wall);
        // Needs the wall size settled by the call above. A wall 1024 wide gets the viewport 0 to
        // 1023, both ends included.
        if (channel->XMax < 0) {
            channel->XMin = 0;
            channel->XMax = wall.Width - 1;
            channel->YMin = 0;
            channel->YMax = wall.Height - 1;
        }
        // The first channel starts the rectangle. A windowed wall replaces it instead of extending
        // it; for the second eye of the same wall this stores the same values again.
        if (i == 0 || wall.Window) {
            setPipeRect(pipe, wall);
        } else {
            Rect box = boundingBox({pipe->X, pipe->Y, pipe->Width, pipe->Height},
                                   {wall.X, wall.Y, wall.Width, wall.Height});
            pipe->X = box.X;
            pipe->Y = box.Y;
            pipe->Width = box.Width;
            pipe->Height = box.Height;
        }
    }
    // A separate pass, because the pipe's origin can still move left or down until the last wall
    // is merged. With the pipe at x 0 and a wall at x 1024, that wall's viewport 0 to 1023 becomes
    // 1024 to 2047.
    for (int i = 0; i < pipe->NumChannels; i++) {
        CAVE_CHANNEL_ST *channel = &pipe->Channels[i];
        const CAVE_WALL_DISPLAY_ST &wall = root->Config->WallDisplay[channel->Wall];
        channel->XMin += wall.X - pipe->X;
        channel->XMax += wall.X - pipe->X;
        channel->YMin += wall.Y - pipe->Y;
        channel->YMax += wall.Y - pipe->Y;
    }
}

// ---------------------------------------------------------------------------
// Queries

void CAVEGetPipeChannels(int eyes[CAVE_NUM_WALL_IDS])
{
    std::fill(eyes, eyes + CAVE_NUM_WALL_IDS, 0);
    const CAVE_PIPE_ST *pipe = CAVEptr ? CAVEptr->CurrentPipe : nullptr;
    if (!pipe || CAVEProcessType() != CAVE_DISPLAY_PROCESS)
        return;
    for (int i = 0; i < pipe->NumChannels; i++) {
        int &slot = eyes[pipe->Channels[i].Wall];
        // The first channel of a wall stores its eye, and a second one with the other eye turns
        // the entry into CAVE_BOTH_EYES.
        slot = slot && slot != pipe->Channels[i].Eye ? CAVE_BOTH_EYES : pipe->Channels[i].Eye;
    }
}

void CAVEGetActiveChannels(int eyes[CAVE_NUM_WALL_IDS])
{
    std::fill(eyes, eyes + CAVE_NUM_WALL_IDS, 0);
    if (!CAVEptr || !CAVEptr->Config)
        return;
    const CAVE_CONFIG_ST *config = CAVEptr->Config;
    for (int i = 0; i < numActiveWalls(config); i++)
        if (int wall = activeWall(config, i))
            eyes[wall] = config->WallEyes[wall];
}

// Any value other than the right eye, CAVE_BOTH_EYES included, gives the left eye's position. Null
// output pointers are skipped.
void CAVEGetEyePosition(int eye, float *x, float *y, float *z)
{
    float position[3] = {0.0f, 0.0f, 0.0f};
    CAVEGetPosition(eye == CAVE_RIGHT_EYE ? CAVE_RIGHT_EYE : CAVE_LEFT_EYE, position);
    if (x)
        *x = position[0];
    if (y)
        *y = position[1];
    if (z)
        *z = position[2];
}
int CAVEUniqueIndex(void)
{
    switch (CAVEProcessType()) {
    case CAVE_DISPLAY_PROCESS:
        // The dummy display process has no pipe and takes 0. It does not collide with pipe 0,
        // since it is started only when there are no pipes.
        return CAVEptr->CurrentPipe ? CAVEptr->CurrentPipe->Number : 0;
    case CAVE_TRACKER_PROCESS:
        return CAVE_TRACKER_INDEX;
    case CAVE_NETWORK_PROCESS:
        return CAVE_NETWORK_INDEX;
    case CAVE_DISTRIB_PROCESS:
        return CAVE_DISTRIB_INDEX;
    default:
        return CAVE_APP_INDEX;
    }
}

int CAVEPipeNumber(void)
{
    return CAVEptr && CAVEptr->CurrentPipe ? CAVEptr->CurrentPipe->Number : -1;
}

int CAVEMasterDisplay(void)
{
    if (!CAVEptr)
        return 0;
    if (CAVEptr->CurrentPipe)
        return CAVEptr->CurrentPipe->Master;
    // With no pipes the dummy display process counts as master, taking the place that pipe 0 has
    // otherwise.
    return CAVEProcessType() == CAVE_DISPLAY_PROCESS && CAVENumPipes() == 0;
}

