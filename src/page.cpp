// The page's way into the tool's own table, names, sizes and header, compiled to
// WebAssembly (web/dorvu.js calls it). It imports nothing and keeps its state in
// globals: the page moves the audio itself, as slices of the archive it was given, so
// no byte of audio ever passes through here.
#include "bgmtable.h"
#include "wavheader.h"

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

static int rep = 2, map;
static unsigned char header[headersize];

// Takes the run's settings, as the tool's arguments give them; false for a rep outside
// 1..10, which the tool refuses too.
EXPORT(setup) bool setup(int r, int m)
{
    fixtable();
    if (!repok(r))
        return false;
    rep = r;
    map = m != 0 ? 1 : 0;
    return true;
}

EXPORT(tracks) int tracks()
{
    return ntracks;
}

// The length the archive must have at least.
EXPORT(archivelength) int32_t archivelength()
{
    return archivesize;
}

// Track i's file name under the run's naming scheme, NUL-terminated.
EXPORT(name) const char *name(int i)
{
    return bgmfile[map][i];
}

// Where track i and its loop section lie in the archive, as absolute byte offsets.
EXPORT(start) int32_t start(int i)
{
    return bgmtable[i].start;
}

EXPORT(loop) int32_t loop(int i)
{
    return bgmtable[i].loop;
}

EXPORT(end) int32_t end(int i)
{
    return bgmtable[i].end;
}

// The 44 bytes that open track i's file.
EXPORT(header) const unsigned char *makeheaderof(int i)
{
    makeheader(header, datasize(i, rep));
    return header;
}

// The whole length of track i's file: its header, then the track once, then its loop
// section rep - 1 more times.
EXPORT(filesize) int32_t filesize(int i)
{
    return headersize + datasize(i, rep);
}
