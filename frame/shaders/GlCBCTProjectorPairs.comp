// A projection frame regrouped for the backprojection: layer L of the target holds detector
// column pairs, texel j of it the pixels (L - 2, j) and (L - 1, j), zero outside the frame. One
// filtered lookup of a layer then interpolates both columns along the rows and the pass weighs
// the two itself: a software driver's sampler reads two texels for it where a bilinear lookup of
// the frame reads four. The two layers at either end hold zeros only, so that any layer beyond
// them, which the lookup clamps to the nearest, reads nothing.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D _frame;
layout(rg32f, binding = 1) writeonly uniform image1DArray _pairs;

void main()
{
	// x: the row j (along the texel axis), y: the layer L.
	ivec2 q = ivec2(gl_GlobalInvocationID.xy);
	if (any(greaterThanEqual(q, imageSize(_pairs))))
		return;
	ivec2 size = textureSize(_frame, 0);
	ivec2 columns = q.y - ivec2(2, 1);
	bvec2 inside = bvec2(vec2(greaterThanEqual(columns, ivec2(0))) * vec2(lessThan(columns, ivec2(size.x))));
	ivec2 clamped = clamp(columns, ivec2(0), ivec2(size.x - 1));
	vec2 values = vec2(texelFetch(_frame, ivec2(clamped.x, q.x), 0).r, texelFetch(_frame, ivec2(clamped.y, q.x), 0).r);
	imageStore(_pairs, q, vec4(mix(vec2(0.0), values, inside), 0.0, 0.0));
}
