// DRR of a volume texture: for every output pixel, the line integral in mm of the volume values
// above minVal along the ray that the inverse projection matInv gives for the pixel's normalised
// device coordinates (from the near plane z = -1 to the far plane z = 1). The volume is the box
// of extent vbox centred on vofs in world mm; samples lie in the middle of equal steps of at most
// one voxel (step * vbox.x) between the ray's entry into and exit from the box, read with linear
// filtering. The value written is p = integral * scale, with these variants:
//   DETVAL: i0 * exp(-attScale * p) (detector intensities instead of line integrals);
//   DIFF: proj - p, or proj * p with MULT (proj: the difference image at the same pixel);
//   METAL (with DIFF): samples above metalThreshold are left out of the integral;
//   METAL_MASK_ONLY (with METAL): 1 where the ray meets such a sample, else 0;
//   MASK: 0 where the mask image is 0;
//   MULTI: adds the integral of the second volume;
//   FANBEAM: rays of one row are parallel to the central row's, shifted along the far plane's
//            vertical by yScaleFarPlane times the row's offset there (a line source).
// With a volume mask (the include instance "mask", announced by KESTRION_INCLUDE_mask) samples
// of the first volume whose voxel (the one containing the sample) lies outside the mask are left
// out; the mask sees the voxel's stored value (texel * volTypeScale + volTypeShift).
in vec2 texCoord;
layout(location = 0) out vec4 fragColor;

uniform sampler3D vol;
uniform mat4 matInv;
uniform float minVal;
uniform vec3 vbox;
uniform vec3 vofs;
uniform float step;
uniform float scale;
#ifdef DIFF
uniform sampler2D proj;
#endif
#ifdef MASK
uniform sampler2D mask;
#endif
#ifdef DETVAL
uniform float attScale;
uniform float i0;
#endif
#ifdef METAL
uniform float metalThreshold;
#endif
#ifdef FANBEAM
uniform float yScaleFarPlane;
#endif

#ifdef KESTRION_INCLUDE_mask
uniform float volTypeShift;
uniform float volTypeScale;

bool insideVolumeMask(vec3 texCoord)
{
	vec3 size = vec3(textureSize(vol, 0));
	ivec3 voxel = ivec3(clamp(floor(texCoord * size), vec3(0.0), size - 1.0));
	float stored = texelFetch(vol, voxel, 0).r * volTypeScale + volTypeShift;
	return maskValue(voxel, vec4(stored, 0.0, 0.0, 0.0)) != 0.0;
}
#endif

vec3 unproject(vec2 ndc, float z)
{
	vec4 p = matInv * vec4(ndc, z, 1.0);
	return p.xyz / p.w;
}

float integrateBox(sampler3D v, vec3 box, vec3 a, vec3 b, float stepMm, bool masked, inout bool metal)
{
	vec3 d = b - a;
	vec3 lo = vofs - 0.5 * box, hi = vofs + 0.5 * box;
	float t0 = 0.0, t1 = 1.0;
	for (int k = 0; k < 3; ++k)
	{
		if (abs(d[k]) < 1e-12)
		{
			if (a[k] < lo[k] || a[k] > hi[k])
				return 0.0;
			continue;
		}
		float ta = (lo[k] - a[k]) / d[k], tb = (hi[k] - a[k]) / d[k];
		t0 = max(t0, min(ta, tb));
		t1 = min(t1, max(ta, tb));
	}
	float len = (t1 - t0) * length(d);
	if (len <= 0.0)
		return 0.0;
	int n = int(ceil(len / stepMm));
	float dt = (t1 - t0) / float(n);
	float sum = 0.0;
	for (int i = 0; i < n; ++i)
	{
		vec3 p = a + (t0 + (float(i) + 0.5) * dt) * d;
		vec3 texCoord = (p - lo) / box;
#ifdef KESTRION_INCLUDE_mask
		if (masked && !insideVolumeMask(texCoord))
			continue;
#endif
		float value = texture(v, texCoord).r;
#ifdef METAL
		if (value > metalThreshold)
		{
			metal = true;
			continue;
		}
#endif
		sum += max(value - minVal, 0.0);
	}
	return sum * len / float(n);
}

void main()
{
	vec2 ndc = 2.0 * texCoord - 1.0;
	vec3 a = unproject(ndc, -1.0), b = unproject(ndc, 1.0);
#ifdef FANBEAM
	vec3 shift = yScaleFarPlane * (b - unproject(vec2(ndc.x, 0.0), 1.0));
	a = unproject(vec2(ndc.x, 0.0), -1.0) + shift;
	b = unproject(vec2(ndc.x, 0.0), 1.0) + shift;
#endif
	bool metal = false;
	float integral = integrateBox(vol, vbox, a, b, step * vbox.x, true, metal);
#ifdef MULTI
	integral += secondVolumeIntegral(a, b, step * vbox.x, metal);
#endif
	float p = integral * scale;
#ifdef DETVAL
	p = i0 * exp(-attScale * p);
#endif
#ifdef DIFF
	float measured = texture(proj, texCoord).r;
#ifdef MULT
	p = measured * p;
#else
	p = measured - p;
#endif
#endif
#if defined(METAL) && defined(METAL_MASK_ONLY)
	p = metal ? 1.0 : 0.0;
#endif
#ifdef MASK
	if (texture(mask, texCoord).r == 0.0)
		p = 0.0;
#endif
	fragColor = vec4(p, 0.0, 0.0, 1.0);
}
