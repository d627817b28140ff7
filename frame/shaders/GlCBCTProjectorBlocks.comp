// One frame regrouped for the backprojection's lookups: texel (i, j) of the target holds the
// frame's pixels (i - 2, j - 2), (i - 1, j - 2), (i - 2, j - 1) and (i - 1, j - 1), zero outside
// the frame, so that one load brings the four pixels around a point. The target is three texels
// wider and higher than the frame: its outermost texels hold only zeros.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#ifdef FRAME_IMAGE
// Loads beyond the frame's edge are invalid and return zero.
layout(r32f, binding = 3) readonly uniform image2D _frameImage;
#define PIXEL(p) imageLoad(_frameImage, p).r
#else
uniform sampler2D _frame;
#define PIXEL(p) (all(greaterThanEqual(p, ivec2(0))) && all(lessThan(p, size)) ? texelFetch(_frame, clamp(p, ivec2(0), size - 1), 0).r : 0.0)
#endif
layout(rgba32f, binding = 2) writeonly uniform image2D _blocks;

void main()
{
	ivec2 q = ivec2(gl_GlobalInvocationID.xy);
	ivec2 blocks = imageSize(_blocks);
	if (any(greaterThanEqual(q, blocks)))
		return;
	ivec2 size = blocks - 3;
	ivec2 p = q - 2;
	imageStore(_blocks, q, vec4(PIXEL(p), PIXEL(p + ivec2(1, 0)), PIXEL(p + ivec2(0, 1)), PIXEL(p + 1)));
}
