// Forward projection: the line integral (value times mm) of the volume along the ray from the
// source through the centre of this detector pixel.
//
// The ray is sampled where it crosses the voxel-centre planes of its dominant axis, one sample per
// plane, interpolated bilinearly inside the plane from four texel fetches with weights computed
// here: hardware filtering quantises its weights on many GPUs, and the backprojection must see
// the same footprint (NEAREST_INPUT: the nearest texel of the plane instead). Texels outside the
// volume count as zero. Each sample stands for the path
// length between two planes.
uniform vec2 _halfPixel;
uniform vec3 _vbox;
uniform vec3 _spacing;
uniform mat4 _matInv;
uniform sampler3D _vol;
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetCurvature;
uniform float _radiusCurvature;
uniform float _detVerRatio;
uniform vec2 _principalPoint;
#endif

layout(location = 0) out vec4 fragColor;

ivec3 volumeSize;

// All channels of the texel: a volume of several channels is projected channel by channel.
vec4 fetch(ivec3 p)
{
	if (any(lessThan(p, ivec3(0))) || any(greaterThanEqual(p, volumeSize)))
		return vec4(0.0);
	return texelFetch(_vol, p, 0);
}

#ifdef CYLINDRICAL_DETECTOR
// Texture coordinates of a pixel on the cylinder to those of the flat detector at the same
// source distance that the same ray crosses (x in detector widths).
vec2 flatFromCylinder(vec2 c)
{
	float R = _radiusCurvature;
	float W = _detVerRatio;
	vec2 pp = 0.5 * _principalPoint + 0.5;
	float phi = (c.x + _offsetCurvature.x - 0.5) / R;
	vec3 onCylinder = vec3(0.5 + R * sin(phi), c.y, R * (1.0 - cos(phi)));
	return pp + (onCylinder.xy - pp) * (W / (W - onCylinder.z));
}
#endif

void main()
{
	volumeSize = textureSize(_vol, 0);
	vec2 t = gl_FragCoord.xy * 2.0 * _halfPixel;
#ifdef CYLINDRICAL_DETECTOR
	t = flatFromCylinder(t);
#endif
	vec2 ndc = 2.0 * t - 1.0;
	vec4 nearPoint = _matInv * vec4(ndc, -1.0, 1.0);
	vec4 farPoint = _matInv * vec4(ndc, 1.0, 1.0);
	vec3 p0 = nearPoint.xyz / nearPoint.w;
	vec3 p1 = farPoint.xyz / farPoint.w;

	// Voxel index coordinates: voxel centres on integers.
	vec3 q0 = (p0 + 0.5 * _vbox) / _spacing - 0.5;
	vec3 dq = (p1 - p0) / _spacing;
	vec3 adq = abs(dq);
	int a = adq.x >= adq.y && adq.x >= adq.z ? 0 : (adq.y >= adq.z ? 1 : 2);
	int b = a == 0 ? 1 : 0;
	int c = a == 2 ? 1 : 2;

	// Planes k whose samples can touch a texel: the other two coordinates within (-1, n).
	float lo = 0.0;
	float hi = float(volumeSize[a] - 1);
	for (int i = 0; i < 2; ++i)
	{
		int axis = i == 0 ? b : c;
		float e0 = -1.0;
		float e1 = float(volumeSize[axis]);
		if (abs(dq[axis]) < 1e-12)
		{
			if (q0[axis] <= e0 || q0[axis] >= e1)
			{
				fragColor = vec4(0.0);
				return;
			}
			continue;
		}
		float s0 = (e0 - q0[axis]) / dq[axis];
		float s1 = (e1 - q0[axis]) / dq[axis];
		float k0 = q0[a] + min(s0, s1) * dq[a];
		float k1 = q0[a] + max(s0, s1) * dq[a];
		lo = max(lo, min(k0, k1));
		hi = min(hi, max(k0, k1));
	}
	int kFirst = int(ceil(lo));
	int kLast = int(floor(hi));

	vec4 sum = vec4(0.0);
	vec3 slope = dq / dq[a];
	for (int k = kFirst; k <= kLast; ++k)
	{
		vec3 q = q0 + (float(k) - q0[a]) * slope;
		float fb = floor(q[b]);
		float fc = floor(q[c]);
		float wb = q[b] - fb;
		float wc = q[c] - fc;
		ivec3 p;
		p[a] = k;
		p[b] = int(fb);
		p[c] = int(fc);
		ivec3 db = ivec3(0);
		db[b] = 1;
		ivec3 dc = ivec3(0);
		dc[c] = 1;
#ifdef NEAREST_INPUT
		sum += fetch(p + (wb >= 0.5 ? db : ivec3(0)) + (wc >= 0.5 ? dc : ivec3(0)));
#else
		sum += (1.0 - wb) * (1.0 - wc) * fetch(p) + wb * (1.0 - wc) * fetch(p + db) + (1.0 - wb) * wc * fetch(p + dc) + wb * wc * fetch(p + db + dc);
#endif
	}
	// Path length in mm between consecutive planes of the dominant axis.
	float stepLength = length((p1 - p0) / dq[a]);
	fragColor = sum * stepLength;
}
