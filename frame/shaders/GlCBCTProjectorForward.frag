// Forward projection: the line integral (value times mm) of the volume along the ray from the
// source through the centre of this detector pixel.
//
// The ray is sampled where it crosses the voxel-centre planes of its dominant axis, one sample per
// plane, interpolated bilinearly inside the plane (NEAREST_INPUT: the nearest voxel of the plane).
// The caller binds a sampler with that filtering and a zero border, so voxels outside the volume
// count as zero, and each sample is one filtered lookup at the plane's voxel centres, where the
// weight of the neighbouring plane vanishes: a software driver filters four voxels in one lookup
// at far less cost than four fetches, and the backprojection reads its frames the same way. Each
// sample stands for the path length between two planes.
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
	vec3 size = vec3(textureSize(_vol, 0));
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

	// Planes k whose samples can touch a voxel: the other two coordinates within (-1, n).
	float lo = 0.0;
	float hi = size[a] - 1.0;
	for (int i = 0; i < 2; ++i)
	{
		int axis = i == 0 ? b : c;
		float e0 = -1.0;
		float e1 = size[axis];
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

	// The sample of plane k lies at origin + k * slope in texture coordinates; along the dominant
	// axis that is the centre of texel k.
	vec3 slope = dq / dq[a];
	vec3 origin = q0 - q0[a] * slope;
	origin[a] = 0.0;
	slope[a] = 1.0;
	vec3 texel = 1.0 / size;
	vec3 texOrigin = (origin + 0.5) * texel;
	vec3 texSlope = slope * texel;
	vec4 sum = vec4(0.0);
	for (int k = kFirst; k <= kLast; ++k)
		sum += texture(_vol, texOrigin + float(k) * texSlope);
	// Path length in mm between consecutive planes of the dominant axis.
	float stepLength = length((p1 - p0) / dq[a]);
	fragColor = sum * stepLength;
}
