// Forward projection: the line integral (value times mm) of the volume along the ray from the
// source through the centre of this detector pixel.
//
// The ray is sampled where it crosses the voxel-centre planes of its dominant axis, one sample per
// plane, interpolated bilinearly inside the plane from four voxels with weights computed here:
// hardware filtering quantises its weights on many GPUs, and the backprojection must see the same
// footprint (NEAREST_INPUT: the nearest voxel of the plane instead). Voxels outside the volume
// count as zero: their weights are zeroed and their reads clamped, so that every sample runs the
// same instructions. Each sample stands for the path length between two planes.
//
// VOXEL_BUFFER: the voxels are read from a shader storage buffer (x fastest, CHANNELS floats per
// voxel) instead of the 3-D texture; a software driver reads plain memory several times faster
// than it fetches texels, and hardware reads either at the same cost.
uniform vec2 _halfPixel;
uniform vec3 _vbox;
uniform vec3 _spacing;
uniform mat4 _matInv;
uniform ivec3 _volumeSize;
#ifdef VOXEL_BUFFER
layout(std430, binding = 0) readonly buffer Voxels
{
	float _voxels[];
};
#else
uniform sampler3D _vol;
#endif
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetCurvature;
uniform float _radiusCurvature;
uniform float _detVerRatio;
uniform vec2 _principalPoint;
#endif

layout(location = 0) out vec4 fragColor;

// The voxel at position i along the dominant axis and j, l along the other two, all inside the
// volume. `stride` holds the voxel index steps of the three axes in that order; `axes` the image
// axes themselves (rows a, b, c of a permutation).
#ifdef VOXEL_BUFFER
ivec3 stride;
vec4 voxel(int i, int j, int l)
{
	int n = (i * stride.x + j * stride.y + l * stride.z) * CHANNELS;
#if CHANNELS == 1
	return vec4(_voxels[n], 0.0, 0.0, 1.0);
#elif CHANNELS == 2
	return vec4(_voxels[n], _voxels[n + 1], 0.0, 1.0);
#else
	return vec4(_voxels[n], _voxels[n + 1], _voxels[n + 2], _voxels[n + 3]);
#endif
}
#else
ivec3 axisA, axisB, axisC;
vec4 voxel(int i, int j, int l)
{
	return texelFetch(_vol, i * axisA + j * axisB + l * axisC, 0);
}
#endif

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
	ivec3 size = ivec3(_volumeSize[a], _volumeSize[b], _volumeSize[c]);
#ifdef VOXEL_BUFFER
	ivec3 steps = ivec3(1, _volumeSize.x, _volumeSize.x * _volumeSize.y);
	stride = ivec3(steps[a], steps[b], steps[c]);
#else
	mat3 unit = mat3(1.0);
	axisA = ivec3(unit[a]);
	axisB = ivec3(unit[b]);
	axisC = ivec3(unit[c]);
#endif

	// Planes k whose samples can touch a voxel: the other two coordinates within (-1, n).
	float lo = 0.0;
	float hi = float(size.x - 1);
	for (int i = 0; i < 2; ++i)
	{
		int axis = i == 0 ? b : c;
		float e0 = -1.0;
		float e1 = float(size[i + 1]);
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

	// The in-plane coordinates of plane k are origin + k * slope.
	vec2 slope = vec2(dq[b], dq[c]) / dq[a];
	vec2 origin = vec2(q0[b], q0[c]) - q0[a] * slope;
	ivec2 last = size.yz - 1;
	vec4 sum = vec4(0.0);
	for (int k = kFirst; k <= kLast; ++k)
	{
		vec2 q = origin + float(k) * slope;
		vec2 f = floor(q);
		vec2 w = q - f;
		ivec2 p = ivec2(f);
#ifdef NEAREST_INPUT
		ivec2 n = p + ivec2(step(0.5, w));
		if (all(greaterThanEqual(n, ivec2(0))) && all(lessThanEqual(n, last)))
			sum += voxel(k, n.x, n.y);
#else
		// Weights of the lower and upper neighbours, zero where they lie outside the volume.
		ivec2 p1 = p + 1;
		vec2 w0 = mix(vec2(0.0), 1.0 - w, vec2(greaterThanEqual(p, ivec2(0))) * vec2(lessThanEqual(p, last)));
		vec2 w1 = mix(vec2(0.0), w, vec2(greaterThanEqual(p1, ivec2(0))) * vec2(lessThanEqual(p1, last)));
		ivec2 p0 = clamp(p, ivec2(0), last);
		p1 = clamp(p1, ivec2(0), last);
		sum += w0.y * (w0.x * voxel(k, p0.x, p0.y) + w1.x * voxel(k, p1.x, p0.y)) + w1.y * (w0.x * voxel(k, p0.x, p1.y) + w1.x * voxel(k, p1.x, p1.y));
#endif
	}
	// Path length in mm between consecutive planes of the dominant axis.
	float stepLength = length((p1 - p0) / dq[a]);
	fragColor = sum * stepLength;
}
