// Backprojection: for each voxel, the sum over the pass's projections of the detector value at
// the voxel's projection (bilinear with own weights, or the nearest pixel with NEAREST_INPUT;
// zero outside the frame) times the density of
// rays through the voxel: voxel volume over the cross-section that one detector pixel's ray
// occupies at the voxel. This makes it the transpose of the forward line integrals up to their
// sampling, for flat and cylindrical detectors alike.
//
// One fragment computes SLICES voxels stacked along z, so that the per-projection constants
// (source position, determinant) are computed once for all of them.
uniform vec2 _halfPixel;
uniform mat4 _matrices[NUMPROJ];
uniform vec3 _vbox;
uniform vec3 _spacing;
uniform int _firstSlice;
uniform sampler2D _projections[NUMPROJ];
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetsCurvature[NUMPROJ];
uniform float _radiiCurvature[NUMPROJ];
uniform vec2 _principalPoints[NUMPROJ];
uniform float _detVerRatios[NUMPROJ];
#endif

layout(location = 0) out vec4 slices[SLICES];

vec4 row(mat4 m, int r) { return vec4(m[0][r], m[1][r], m[2][r], m[3][r]); }

void main()
{
	vec2 pixels = 0.5 / _halfPixel;
	ivec2 size = ivec2(pixels + 0.5);
	float voxelVolume = _spacing.x * _spacing.y * _spacing.z;
	vec3 first = (vec3(floor(gl_FragCoord.xy), float(_firstSlice)) + 0.5) * _spacing - 0.5 * _vbox;

	float sums[SLICES];
	for (int s = 0; s < SLICES; ++s)
		sums[s] = 0.0;

	for (int n = 0; n < NUMPROJ; ++n)
	{
		vec4 r0 = row(_matrices[n], 0);
		vec4 r1 = row(_matrices[n], 1);
		vec4 r3 = row(_matrices[n], 3);
		mat3 A = transpose(mat3(r0.xyz, r1.xyz, r3.xyz));
		vec3 source = -inverse(A) * vec3(r0.w, r1.w, r3.w);
		float scale = voxelVolume * 0.25 * pixels.x * pixels.y * abs(determinant(A));
#ifdef CYLINDRICAL_DETECTOR
		float R = _radiiCurvature[n];
		float W = _detVerRatios[n];
		float offset = _offsetsCurvature[n].x;
		vec2 pp = 0.5 * _principalPoints[n] + 0.5;
#endif
		for (int s = 0; s < SLICES; ++s)
		{
			vec3 X = first + vec3(0.0, 0.0, float(s) * _spacing.z);
			float w = dot(r3.xyz, X) + r3.w;
			if (w <= 0.0)
				continue;
			vec2 t = 0.5 * vec2(dot(r0.xyz, X) + r0.w, dot(r1.xyz, X) + r1.w) / w + 0.5;
			float weight = scale * length(X - source) / (w * w * w);
#ifdef CYLINDRICAL_DETECTOR
			// The flat point carried along its ray onto the cylinder; the weight takes the ratio of
			// flat to cylinder pixel areas there.
			float delta = pp.x - t.x;
			float L = sqrt(delta * delta + W * W);
			vec2 e = vec2(delta, W) / L;
			float t0 = (0.5 - t.x) * e.x + R * e.y;
			vec2 q = vec2(t.x + t0 * e.x, t0 * e.y);
			float h2 = R * R - ((q.x - 0.5) * (q.x - 0.5) + (q.y - R) * (q.y - R));
			if (h2 < 0.0)
				continue;
			float ratio = (sqrt(h2) + L - t0) / L;
			vec2 moved = pp + (t - pp) * ratio;
			float sinPhi = (moved.x - 0.5) / R;
			if (abs(sinPhi) > 1.0)
				continue;
			float phi = asin(sinPhi);
			float depth = R * (1.0 - cos(phi));
			float g = W / (W - depth);
			float jacobian = g * (cos(phi) * g + (moved.x - pp.x) * W * sinPhi / ((W - depth) * (W - depth)));
			weight /= abs(jacobian);
			t = vec2(0.5 + R * phi - offset, moved.y);
#endif
			vec2 c = t * pixels - 0.5;
			vec2 f = floor(c);
			vec2 fw = c - f;
#ifdef NEAREST_INPUT
			fw = step(0.5, fw);
#endif
			ivec2 p = ivec2(f);
			float v = 0.0;
			for (int j = 0; j < 2; ++j)
				for (int i = 0; i < 2; ++i)
				{
					ivec2 texel = p + ivec2(i, j);
					if (all(greaterThanEqual(texel, ivec2(0))) && all(lessThan(texel, size)))
						v += (i == 0 ? 1.0 - fw.x : fw.x) * (j == 0 ? 1.0 - fw.y : fw.y) * texelFetch(_projections[n], texel, 0).r;
				}
			sums[s] += weight * v;
		}
	}
	for (int s = 0; s < SLICES; ++s)
		slices[s] = vec4(sums[s]);
}
