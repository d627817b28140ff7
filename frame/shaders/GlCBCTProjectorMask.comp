// Keeps the texels of a float image (a projection frame, or a volume with VOLUME) that a mask
// includes and sets the others to zero, so that a pass reads or writes nothing outside the mask.
// The mask instance's function MASK_VALUE is asked with the texel's position and its CHANNELS
// channel values (the others 0); any non-zero answer keeps the texel whole. With EXPLICIT_MASK
// the answers are read from an 8-bit image of the target's size instead.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#ifdef VOLUME
layout(TARGET_FORMAT, binding = 0) uniform image3D _target;
#else
layout(TARGET_FORMAT, binding = 0) uniform image2D _target;
#endif

#ifdef EXPLICIT_MASK
#ifdef VOLUME
layout(r8ui, binding = 1) uniform readonly uimage3D _mask;
#define MASK_VALUE(p, v) float(imageLoad(_mask, p).r)
#else
layout(r8ui, binding = 1) uniform readonly uimage2D _mask;
#define MASK_VALUE(p, v) float(imageLoad(_mask, p.xy).r)
#endif
#endif

void main()
{
	ivec3 p = ivec3(gl_GlobalInvocationID);
#ifdef VOLUME
	if (any(greaterThanEqual(p, imageSize(_target))))
		return;
	vec4 v = imageLoad(_target, p);
#else
	if (any(greaterThanEqual(p.xy, imageSize(_target))))
		return;
	vec4 v = imageLoad(_target, p.xy);
#endif
	vec4 present = vec4(lessThan(ivec4(0, 1, 2, 3), ivec4(CHANNELS)));
	v *= present;
	if (MASK_VALUE(p, v) > 0.0)
		return;
#ifdef VOLUME
	imageStore(_target, p, vec4(0.0));
#else
	imageStore(_target, p.xy, vec4(0.0));
#endif
}
