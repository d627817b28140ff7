// Backprojection: for each voxel, the sum over the pass's projections of the detector value at
// the voxel's projection (bilinear, or the nearest pixel with NEAREST_INPUT; zero outside the
// frame) times the density of rays through the voxel: voxel volume over the
// cross-section that one detector pixel's ray occupies at the voxel. This makes it the transpose
// of the forward line integrals up to their sampling, for flat and cylindrical detectors alike.
//
// One invocation per ROWS voxels in a line along y, added into the target image, so that a pass is
// a single dispatch over the whole volume that the driver can spread over all its threads, and the
// projection of the first voxel is carried to the others by increments. Along y rather than z: on
// an orbit about z the voxels of a line along z project far apart down a detector column, those of
// a line along y close together along a row, so that one invocation's lookups (and those of its
// neighbours along x, which run side by side) share the cache lines they read.
//
// The frames come regrouped in blocks of 2 x 2 pixels (see GlCBCTProjectorBlocks.comp), one layer
// of an array image each: a lookup is one load of the block that holds its four neighbours, weighed
// in the shader. A layer is a coordinate, so the frames are visited by a loop whose count is a
// uniform: the program stays short (an array of images would have to be indexed by literals, one
// copy of the loop body per frame, which a software driver compiles for seconds), and every pass
// of a call runs the same program.
// A software driver's filtered texture lookup costs several times as much. The other ways of
// reading the same blocks measured on it cost as much or more: an unfiltered fetch through a
// sampler (1.6 times this backprojection's processor time), a storage buffer (2.5 times: its loads
// at varying addresses run lane by lane), an image over a buffer, blocks of 2 x 1 pixels read twice
// (both as much as this, the latter in half the memory). The blocks' outer ring
// is zero, so that a lookup clamped to it reads zero: no test whether it falls on the frame.
// CONSTANT_INPUT replaces the frames by the value _constant, so that no frame is read.
// CONSTANT_SUMS adds, in the same invocations, what CONSTANT_INPUT with the value 1 would add into a
// second image, _constantTarget: the frames' geometry is worked out once for both sums.
// ISOCENTRE_DENSITY weighs what reaches _target, ISOCENTRE_SUMS what reaches _constantTarget, by the
// ray density at the frame's isocentre depth (_isocentreDepths, in units of h.z) instead of the
// voxel's: the density times (h.z / isocentre depth)^2. Backprojected weights so weighed count each
// frame alike wherever the voxel lies along its rays.
//
// Deformations (the transpose of the forward pass's): with DEFORM_IN (the frames' deformation,
// include instance "deformIn") each frame is read at the detector point (mm about the frame's
// centre, pixels of _pixelSpacing mm) the deformation moves the voxel's projection to, weighed by
// its determinant; with DEFORM_OUT (the inverse of the volume's deformation, "deformOut") the voxel
// gathers what the point that deformation moves it to would gather (nothing when that point lies
// outside the volume), weighed by its determinant.
// Workgroups of 8 x 2 x 8 lines: a software driver runs the invocations along x side by side and
// the rest one after another on the same thread, which then finds most of what the next lines read
// still in its cache.
layout(local_size_x = 8, local_size_y = 2, local_size_z = 8) in;

layout(r32f, binding = 0) uniform image3D _target;
#ifdef CONSTANT_SUMS
layout(r32f, binding = 1) uniform image3D _constantTarget;
// The constant's sums of one invocation, and the constant's share of the last contribution() call.
float constantSums[ROWS];
float constantShare;
#endif
uniform vec2 _pixels;
uniform vec3 _vbox;
uniform vec3 _spacing;
uniform int _firstSlice;
uniform int _lastSlice;
// What the sums are multiplied by before they are added into _target.
uniform float _factor;
#ifdef DIVISOR
// With DIVISOR the sums are divided voxel by voxel by _divisor first (zero where it is zero), as
// an iterative solver divides its step by the column sums.
layout(r32f, binding = 1) readonly uniform image3D _divisor;
#endif
// The frames of this pass, at most NUMPROJ.
uniform int _frameCount;
#ifdef DEFORM_IN
uniform vec2 _pixelSpacing;
#endif
#ifdef DEFORM_OUT
// The moved voxel centres of one invocation and their determinants.
vec3 movedCentres[ROWS];
float determinants[ROWS];
#endif
// Per frame: columns 0, 1, 2 are the rows of the projective voxel-to-pixel matrix (x / w and y / w
// are the pixel coordinates, the first pixel's centre at 0); column 3 holds the source position
// (xyz) and the density scale (w).
uniform mat4 _frames[NUMPROJ];
#ifdef CONSTANT_INPUT
uniform float _constant;
#else
layout(rgba32f, binding = 2) readonly uniform image2DArray _blocks;
// The blocks hold the frames' rows from _firstRow on, _blockRows of them: those that the voxels
// of the dispatch can reach (all rows of a frame, or a band for a slab of slices).
uniform float _firstRow;
uniform float _blockRows;
#endif
#if defined(ISOCENTRE_DENSITY) || defined(ISOCENTRE_SUMS)
uniform float _isocentreDepths[NUMPROJ];
#endif
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetsCurvature[NUMPROJ];
uniform float _radiiCurvature[NUMPROJ];
uniform vec2 _principalPoints[NUMPROJ];
uniform float _detVerRatios[NUMPROJ];
#endif


#if defined(CONSTANT_INPUT) || defined(CONSTANT_SUMS)
// The share of the interpolation weights at pixel coordinates c that falls on the frame, in closed
// form: per axis one inside, falling linearly to zero between the outermost pixel centre and one
// pixel beyond it (bilinear), or a step half a pixel beyond the outermost centre (nearest).
float frameShare(vec2 c)
{
#ifdef NEAREST_INPUT
	vec2 inside = step(vec2(-0.5), c) * (1.0 - step(_pixels - 0.5, c));
#else
	vec2 inside = clamp(min(c + 1.0, _pixels - c), 0.0, 1.0);
#endif
	return inside.x * inside.y;
}
#endif

#ifdef CONSTANT_INPUT
// A constant frame times the share of the interpolation weights that falls on the frame.
float detectorValue(int n, vec2 c)
{
	return _constant * frameShare(c);
}
#else
// Frame n's value at pixel coordinates c from the block whose pixels surround c.
float detectorValue(int n, vec2 c)
{
	vec2 f = floor(c);
	vec2 w = c - f;
#ifdef NEAREST_INPUT
	w = step(0.5, w);
#endif
	vec4 b = imageLoad(_blocks, ivec3(ivec2(clamp(f - vec2(0.0, _firstRow), vec2(-2.0), vec2(_pixels.x, _blockRows))) + 2, n));
	return mix(mix(b.x, b.y, w.x), mix(b.z, b.w, w.x), w.y);
}
#endif

// Frame n's share of a voxel whose rows 0, 1, 3 of the voxel-to-clip product are h and whose
// offset from the source is d.
float contribution(int n, vec3 h, vec3 d)
{
#ifdef CONSTANT_SUMS
	constantShare = 0.0;
#endif
	float w = h.z;
	if (w <= 0.0)
		return 0.0;
	// Bounded, so that the pixel coordinates stay finite.
	float inverse = 1.0 / max(w, 1e-30);
	vec2 c = h.xy * inverse;
	float weight = _frames[n][3].w * length(d) * (inverse * inverse * inverse);
#ifdef CYLINDRICAL_DETECTOR
	// The flat point carried along its ray onto the cylinder; the weight takes the ratio of flat
	// to cylinder pixel areas there. Worked out in texture coordinates t.
	vec2 t = (c + 0.5) / _pixels;
	float R = _radiiCurvature[n];
	float W = _detVerRatios[n];
	float offset = _offsetsCurvature[n].x;
	vec2 pp = 0.5 * _principalPoints[n] + 0.5;
	float delta = pp.x - t.x;
	float L = sqrt(delta * delta + W * W);
	vec2 e = vec2(delta, W) / L;
	float t0 = (0.5 - t.x) * e.x + R * e.y;
	vec2 q = vec2(t.x + t0 * e.x, t0 * e.y);
	float h2 = R * R - ((q.x - 0.5) * (q.x - 0.5) + (q.y - R) * (q.y - R));
	if (h2 < 0.0)
		return 0.0;
	float ratio = (sqrt(h2) + L - t0) / L;
	vec2 moved = pp + (t - pp) * ratio;
	float sinPhi = (moved.x - 0.5) / R;
	if (abs(sinPhi) > 1.0)
		return 0.0;
	float phi = asin(sinPhi);
	float depth = R * (1.0 - cos(phi));
	float g = W / (W - depth);
	float jacobian = g * (cos(phi) * g + (moved.x - pp.x) * W * sinPhi / ((W - depth) * (W - depth)));
	weight /= abs(jacobian);
	c = vec2(0.5 + R * phi - offset, moved.y) * _pixels - 0.5;
#endif
#ifdef DEFORM_IN
	vec2 centre = 0.5 * _pixels - 0.5;
	vec3 onDetector = vec3((c - centre) * _pixelSpacing, 0.0);
	weight *= deformInDeterminant(onDetector);
	c = deformInTransform(onDetector).xy / _pixelSpacing + centre;
#endif
#if defined(ISOCENTRE_DENSITY) || defined(ISOCENTRE_SUMS)
	float depthRatio = w / _isocentreDepths[n];
	float isocentreWeight = weight * depthRatio * depthRatio;
#endif
#ifdef CONSTANT_SUMS
#ifdef ISOCENTRE_SUMS
	constantShare = isocentreWeight * frameShare(c);
#else
	constantShare = weight * frameShare(c);
#endif
#endif
#ifdef ISOCENTRE_DENSITY
	return isocentreWeight * detectorValue(n, c);
#else
	return weight * detectorValue(n, c);
#endif
}

void addFrame(int n, vec3 X, inout float sums[ROWS])
{
	mat4 F = _frames[n];
#ifndef DEFORM_OUT
	vec3 h = vec3(dot(F[0].xyz, X) + F[0].w, dot(F[1].xyz, X) + F[1].w, dot(F[2].xyz, X) + F[2].w);
	vec3 dh = vec3(F[0].y, F[1].y, F[2].y) * _spacing.y;
	vec3 d = X - F[3].xyz;
#endif
	for (int s = 0; s < ROWS; ++s)
	{
#ifdef DEFORM_OUT
		vec3 Y = movedCentres[s];
		vec3 hs = vec3(dot(F[0].xyz, Y) + F[0].w, dot(F[1].xyz, Y) + F[1].w, dot(F[2].xyz, Y) + F[2].w);
		vec3 ds = Y - F[3].xyz;
#else
		vec3 hs = h + float(s) * dh;
		vec3 ds = d + vec3(0.0, float(s) * _spacing.y, 0.0);
#endif
		sums[s] += contribution(n, hs, ds);
#ifdef CONSTANT_SUMS
		constantSums[s] += constantShare;
#endif
	}
}

void main()
{
	ivec3 voxel = ivec3(gl_GlobalInvocationID) * ivec3(1, ROWS, 1) + ivec3(0, 0, _firstSlice);
	ivec3 size = imageSize(_target);
	if (voxel.x >= size.x || voxel.y >= size.y || voxel.z > _lastSlice)
		return;
	vec3 X = (vec3(voxel) + 0.5) * _spacing - 0.5 * _vbox;
	float sums[ROWS];
	for (int s = 0; s < ROWS; ++s)
		sums[s] = 0.0;
#ifdef CONSTANT_SUMS
	for (int s = 0; s < ROWS; ++s)
		constantSums[s] = 0.0;
#endif
#ifdef DEFORM_OUT
	for (int s = 0; s < ROWS; ++s)
	{
		vec3 Y = X + vec3(0.0, float(s) * _spacing.y, 0.0);
		movedCentres[s] = deformOutTransform(Y);
		// The forward pass sees the deformed volume only on the volume's own box.
		bool inside = all(lessThanEqual(abs(movedCentres[s]), 0.5 * _vbox));
		determinants[s] = inside ? deformOutDeterminant(Y) : 0.0;
	}
#endif
	for (int n = 0; n < _frameCount; ++n)
		addFrame(n, X, sums);
#ifdef DEFORM_OUT
	for (int s = 0; s < ROWS; ++s)
		sums[s] *= determinants[s];
#ifdef CONSTANT_SUMS
	for (int s = 0; s < ROWS; ++s)
		constantSums[s] *= determinants[s];
#endif
#endif
	for (int s = 0; s < ROWS; ++s)
	{
		ivec3 p = voxel + ivec3(0, s, 0);
		if (p.y < size.y)
		{
#ifdef DIVISOR
			float d = imageLoad(_divisor, p).x;
			imageStore(_target, p, imageLoad(_target, p) + vec4(_factor * (d != 0.0 ? sums[s] / d : 0.0)));
#else
			imageStore(_target, p, imageLoad(_target, p) + vec4(_factor * sums[s]));
#endif
#ifdef CONSTANT_SUMS
			imageStore(_constantTarget, p, imageLoad(_constantTarget, p) + vec4(constantSums[s]));
#endif
		}
	}
}

