// Frames regrouped for the backprojection's lookups: texel (i, j) of a target holds its frame's
// pixels (i - 2, j - 2), (i - 1, j - 2), (i - 2, j - 1) and (i - 1, j - 1), zero outside the frame,
// so that one load brings the four pixels around a point. A target is one layer of an array
// image, three texels wider and higher than its frame: its outermost texels hold only zeros.
//
// A target may hold a band of its frame's rows, from _firstRow on: texel (i, j) then holds the
// pixels above from row j + _firstRow - 2 on, and the frame has _frameRows rows.
//
// One dispatch fills FRAMES layers from _firstLayer on, work group z selecting the frame: a
// software driver pays for each dispatch, and a pass reads tens of frames.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(rgba32f, binding = 2) writeonly uniform image2DArray _blocks;
uniform int _firstLayer;
uniform int _firstRow;
uniform int _frameRows;
#if defined(FRAME_IMAGE) && defined(RATIO)
// RATIO: frames of two channels, a pixel being the first over the second (zero where the second
// is zero, or beyond the frame's edge, where loads return zero).
layout(rg32f, binding = 3) readonly uniform image2D _frames[FRAMES];
float ratioOf(vec2 v) { return v.y != 0.0 ? v.x / v.y : 0.0; }
#define PIXEL(p) ratioOf(imageLoad(_frames[n], p).rg)
#elif defined(FRAME_IMAGE)
// Loads beyond a frame's edge are invalid and return zero.
layout(r32f, binding = 3) readonly uniform image2D _frames[FRAMES];
#define PIXEL(p) imageLoad(_frames[n], p).r
#else
// One frame of another format, read through the sampler.
uniform sampler2D _frame;
#define PIXEL(p) (all(greaterThanEqual(p, ivec2(0))) && all(lessThan(p, size)) ? texelFetch(_frame, clamp(p, ivec2(0), size - 1), 0).r : 0.0)
#endif

void main()
{
	int n = int(gl_WorkGroupID.z);
	ivec2 q = ivec2(gl_GlobalInvocationID.xy);
	ivec2 blocks = imageSize(_blocks).xy;
	if (any(greaterThanEqual(q, blocks)))
		return;
	ivec2 size = ivec2(blocks.x - 3, _frameRows);
	ivec2 p = q - 2 + ivec2(0, _firstRow);
	imageStore(_blocks, ivec3(q, _firstLayer + n), vec4(PIXEL(p), PIXEL(p + ivec2(1, 0)), PIXEL(p + ivec2(0, 1)), PIXEL(p + 1)));
}
