// Forward projection: the line integral (value times mm) of one channel of the volume along the
// ray from the source through the centre of each detector pixel, added into channel _channel of
// the target frame. With PAIR, channels 0 and 1 at once, from _columns and _columns2 (channel 1
// regrouped alike): every ray is set up and every lookup position found once for both, and both
// are added into channels 0 and 1 of the target.
//
// The ray is sampled where it crosses the voxel-centre planes of its dominant axis, one sample per
// plane, interpolated bilinearly inside the plane (NEAREST_INPUT: the nearest voxel of the plane),
// voxels outside the volume counting as zero. Each sample stands for the path length between two
// planes.
//
// The volume is read from the array image _columns, in which texel (m, x + 1) of layer y + 1 holds
// the voxels (x, y, 4 m - 1) to (x, y, 4 m + 2): each voxel once, zero outside the volume and on
// the outer ring of x and y, z running along the image's rows. A lookup at (x, y, j) yields the
// four voxels j to j + 3 from the one or two neighbouring texels that hold them. A lookup in plane
// k along the dominant axis (x or y) interpolates between two such columns along the other
// horizontal axis, with weights of its own: four image loads side by side in memory, which cost a
// software driver far less than one filtered texture lookup, where a 3-D texture's would read
// eight texels of two slices. The loads are the cost here on a software driver, and what they
// miss in the cache most of all: frames far apart on the orbit (a solver's subsets) find nothing
// of each other's there. Holding each voxel once, in a quarter of the memory of a texel for every
// j, with the lookups of neighbouring detector rows side by side along the image's rows, the
// subsets' passes take about three quarters of the time they took with that copy, and the whole
// set's as long.
// One invocation
// follows ROWS rays of a detector column together: where they share the dominant axis and the
// horizontal coordinate in every plane (a detector column parallel to the z axis, as on a
// circular orbit about it, flat or cylindrical) and lie less than two voxels apart along z,
// one lookup serves all of them, each taking its own weights along z. Otherwise, and for rays
// along z, each ray reads its own lookups. Sharing them is what makes the pass fast on a software
// driver, and hardware reads the same texels either way. Lookup
// positions are clamped to the ring, so that every load is valid and reads zero off the volume.
//
// With DEFORM_OUT the frame is stored deformed: each pixel receives the projection at the point of
// the detector (mm about the frame's centre, pixels of _pixelSpacing mm) that the include instance
// "deformOut", the inverse of the frame's deformation, moves it to.
//
// One dispatch serves FRAMES frames, work group x selecting the frame (its target image and its
// constants), y and z the detector columns and rows (those from _firstRow on). A software driver
// runs the work groups in the order of their index, x first, handing each of its threads one
// contiguous run of them: the FRAMES frames of a block of pixels then follow each other on one
// thread, and as the frames are neighbours on the orbit their rays cross nearly the same voxels,
// which the later ones find in that thread's cache. The index is dynamically uniform (one value
// per work group), as indexing
// image and uniform arrays requires.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(TARGET_FORMAT, binding = 0) uniform image2D _targets[FRAMES];
layout(rgba32f, binding = FRAMES) readonly uniform image2DArray _columns;
#ifdef PAIR
layout(rgba32f, binding = FRAMES + 1) readonly uniform image2DArray _columns2;
#endif
uniform ivec3 _volumeSize;

// The four voxels j to j + 3 at lookup position p = (x + 1, y + 1, j + 1) of a regrouped copy:
// from texel (p.z >> 2) and the next, shifted by p.z & 3.
#define COLUMNS_TEXEL(image, p) shiftedTexel(imageLoad(image, ivec3((p).z >> 2, (p).xy)), imageLoad(image, ivec3(((p).z >> 2) + 1, (p).xy)), (p).z & 3)
vec4 shiftedTexel(vec4 a, vec4 b, int r)
{
	return r == 0 ? a : (r == 1 ? vec4(a.yzw, b.x) : (r == 2 ? vec4(a.zw, b.xy) : vec4(a.w, b.xyz)));
}

#if defined(PAIR) || defined(CONSTANT_PAIR)
#ifndef PAIR
// CONSTANT_PAIR: channel 1 is the number _pairConstant on the volume's box (the row sums a solver
// projects beside its volume). What its regrouped copy would hold at a texel follows from the
// texel's position, so it is worked out rather than loaded, and only channel 0 is read.
uniform float _pairConstant;
#endif
// Channel 1 of the four voxels along z of a lookup.
vec4 secondColumns(ivec3 p)
{
#ifdef PAIR
	return COLUMNS_TEXEL(_columns2, p);
#else
	ivec3 v = p - 1;
	if (any(lessThan(v.xy, ivec2(0))) || any(greaterThanEqual(v.xy, _volumeSize.xy)))
		return vec4(0.0);
	vec4 z = vec4(float(v.z)) + vec4(0.0, 1.0, 2.0, 3.0);
	return _pairConstant * step(0.0, z) * (vec4(1.0) - step(float(_volumeSize.z), z));
#endif
}
// Both channels of a sample, and of the four voxels along z of a lookup (column i: voxel j + i).
#define VALUE vec2
#define LOOKUP mat4x2
LOOKUP loadColumns(ivec3 p)
{
	vec4 a = COLUMNS_TEXEL(_columns, p);
	vec4 b = secondColumns(p);
	return LOOKUP(a.x, b.x, a.y, b.y, a.z, b.z, a.w, b.w);
}
LOOKUP mixLookups(LOOKUP a, LOOKUP b, float w) { return (1.0 - w) * a + w * b; }
#else
#define VALUE float
#define LOOKUP vec4
LOOKUP loadColumns(ivec3 p) { return COLUMNS_TEXEL(_columns, p); }
LOOKUP mixLookups(LOOKUP a, LOOKUP b, float w) { return mix(a, b, w); }
#endif
uniform int _channel;
// The first row of the band of detector rows dispatched (rays of a slab of the volume's slices),
// and whether work group z selects the columns and y the rows: a software driver hands each of its
// threads a run of work groups, and the rays of a slab's band do not take alike long along it
// (those near its edges cross the slab's corners only), whereas along the columns they do.
uniform int _firstRow;
uniform bool _columnsLast;
uniform vec3 _vbox;
uniform vec3 _spacing;
uniform mat4 _matInv[FRAMES];
#ifdef DEFORM_OUT
uniform vec2 _pixelSpacing;
#endif
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetCurvature[FRAMES];
uniform float _radiusCurvature[FRAMES];
uniform float _detVerRatio[FRAMES];
uniform vec2 _principalPoint[FRAMES];
#endif

vec3 size;
ivec2 ring; // the last lookup column of _columns along x and y
int frameIndex; // of this work group within the dispatch

#ifdef CYLINDRICAL_DETECTOR
// Texture coordinates of a pixel on the cylinder to those of the flat detector at the same
// source distance that the same ray crosses (x in detector widths).
vec2 flatFromCylinder(vec2 c)
{
	float R = _radiusCurvature[frameIndex];
	float W = _detVerRatio[frameIndex];
	vec2 pp = 0.5 * _principalPoint[frameIndex] + 0.5;
	float phi = (c.x + _offsetCurvature[frameIndex].x - 0.5) / R;
	vec3 onCylinder = vec3(0.5 + R * sin(phi), c.y, R * (1.0 - cos(phi)));
	return pp + (onCylinder.xy - pp) * (W / (W - onCylinder.z));
}
#endif

// A ray in voxel index coordinates (voxel centres on integers): the point of plane k along the
// dominant axis a has the other two coordinates (b, c) = origin + k * slope; its samples lie on
// planes first to last; each stands for `step` mm.
struct Ray
{
	int a;
	vec2 origin;
	vec2 slope;
	int first;
	int last;
	float step;
};

Ray rayThrough(vec2 pixel, vec2 frameSize)
{
#ifdef DEFORM_OUT
	pixel = deformOutTransform(vec3((pixel - 0.5 * frameSize) * _pixelSpacing, 0.0)).xy / _pixelSpacing + 0.5 * frameSize;
#endif
	vec2 t = pixel / frameSize;
#ifdef CYLINDRICAL_DETECTOR
	t = flatFromCylinder(t);
#endif
	vec2 ndc = 2.0 * t - 1.0;
	mat4 matInv = _matInv[frameIndex];
	vec4 nearPoint = matInv * vec4(ndc, -1.0, 1.0);
	vec4 farPoint = matInv * vec4(ndc, 1.0, 1.0);
	vec3 p0 = nearPoint.xyz / nearPoint.w;
	vec3 p1 = farPoint.xyz / farPoint.w;
	vec3 q0 = (p0 + 0.5 * _vbox) / _spacing - 0.5;
	vec3 dq = (p1 - p0) / _spacing;
	vec3 adq = abs(dq);
	Ray r;
	r.a = adq.x >= adq.y && adq.x >= adq.z ? 0 : (adq.y >= adq.z ? 1 : 2);
	int b = r.a == 0 ? 1 : 0;
	int c = r.a == 2 ? 1 : 2;
	r.slope = vec2(dq[b], dq[c]) / dq[r.a];
	r.origin = vec2(q0[b], q0[c]) - q0[r.a] * r.slope;
	r.step = length((p1 - p0) / dq[r.a]);

	// Planes whose samples can touch a voxel: the other two coordinates within (-1, n).
	vec2 range = vec2(0.0, size[r.a] - 1.0);
	for (int i = 0; i < 2; ++i)
	{
		float lower = -1.0;
		float upper = size[i == 0 ? b : c];
		if (abs(r.slope[i]) < 1e-12)
		{
			if (r.origin[i] <= lower || r.origin[i] >= upper)
				range = vec2(1.0, 0.0);
			continue;
		}
		float k0 = (lower - r.origin[i]) / r.slope[i];
		float k1 = (upper - r.origin[i]) / r.slope[i];
		range = vec2(max(range.x, min(k0, k1)), min(range.y, max(k0, k1)));
	}
	r.first = int(ceil(range.x));
	r.last = int(floor(range.y));
	return r;
}

// The weight of the upper of two neighbours at fraction w between them.
float upperWeight(float w)
{
#ifdef NEAREST_INPUT
	return step(0.5, w);
#else
	return w;
#endif
}

// Voxels j to j + 3 of voxel column (x, y) of _columns, the column clamped to the ring.
LOOKUP columnTexel(ivec2 xy, int j)
{
	return loadColumns(ivec3(clamp(xy + 1, ivec2(0), ring), j + 1));
}

// The lookup of plane k (a is x or y) at horizontal coordinate h, holding voxels j to j + 3 along z.
// h is clamped to the ring's centres on either side, where the weight of the texel beyond is zero.
LOOKUP columnLookup(int a, int k, float h, int j)
{
	float hc = clamp(h, -1.0, size[1 - a]);
	float f = floor(hc);
	int lower = int(f) + 1;
	int upper = min(lower + 1, ring[1 - a]);
	ivec3 p = a == 0 ? ivec3(k + 1, lower, j + 1) : ivec3(lower, k + 1, j + 1);
	ivec3 q = a == 0 ? ivec3(k + 1, upper, j + 1) : ivec3(upper, k + 1, j + 1);
	float w = upperWeight(hc - f);
#ifdef CONSTANT_PAIR
	// Channel 1's two texels differ only in whether their columns lie on the volume, and share the
	// lookup's voxels along z: the number is mixed once and spread over the voxels that lie on the
	// volume, the values that mixing the two texels' worked-out copies gives.
	vec4 data = (1.0 - w) * COLUMNS_TEXEL(_columns, p) + w * COLUMNS_TEXEL(_columns, q);
	ivec2 columns = ivec2(a == 0 ? p.y : p.x, a == 0 ? q.y : q.x) - 1;
	float inP = columns.x >= 0 && columns.x < _volumeSize[1 - a] && k >= 0 && k < _volumeSize[a] ? _pairConstant : 0.0;
	float inQ = columns.y >= 0 && columns.y < _volumeSize[1 - a] && k >= 0 && k < _volumeSize[a] ? _pairConstant : 0.0;
	float mixed = (1.0 - w) * inP + w * inQ;
	vec4 z = vec4(float(j)) + vec4(0.0, 1.0, 2.0, 3.0);
	vec4 second = mixed * (step(0.0, z) * (vec4(1.0) - step(float(_volumeSize.z), z)));
	return LOOKUP(data.x, second.x, data.y, second.y, data.z, second.z, data.w, second.w);
#else
	return mixLookups(loadColumns(p), loadColumns(q), w);
#endif
}

// The sample at z coordinate c from a lookup holding voxels j to j + 3 along z, where c lies less
// than three voxels above j (or anywhere above when j is the last slice, whose lookup holds zeros
// above it). Below j the voxels are zero: j is then -1, whose voxel is zero too.
VALUE alongZ(LOOKUP column, int j, float c)
{
	c = max(c, float(j));
	float f = floor(c);
	float w = upperWeight(c - f);
	int i = int(f) - j;
	VALUE lower = i == 0 ? column[0] : (i == 1 ? column[1] : column[2]);
	VALUE upper = i == 0 ? column[1] : (i == 1 ? column[2] : column[3]);
	return (1.0 - w) * lower + w * upper;
}

// The first of the four voxels along z that a lookup around z coordinate c holds.
int lowestZ(float c)
{
	return clamp(int(floor(c)), -1, _volumeSize.z - 1);
}

// A ray on its own.
VALUE integral(Ray r)
{
	VALUE sum = VALUE(0.0);
	if (r.a == 2)
	{
		// Planes along z: the lookup at z = k interpolates in x and y and holds voxel k first.
		for (int k = r.first; k <= r.last; ++k)
		{
			vec2 q = r.origin + float(k) * r.slope;
			vec2 f = floor(q);
			ivec2 i = ivec2(clamp(f, vec2(-2.0), size.xy));
			vec2 w = vec2(upperWeight(q.x - f.x), upperWeight(q.y - f.y));
			VALUE low = mix(columnTexel(i, k)[0], columnTexel(i + ivec2(1, 0), k)[0], w.x);
			VALUE high = mix(columnTexel(i + ivec2(0, 1), k)[0], columnTexel(i + 1, k)[0], w.x);
			sum += mix(low, high, w.y);
		}
	}
	else
	{
		for (int k = r.first; k <= r.last; ++k)
		{
			vec2 q = r.origin + float(k) * r.slope;
			int j = lowestZ(q.y);
			sum += alongZ(columnLookup(r.a, k, q.x, j), j, q.y);
		}
	}
	return sum * r.step;
}

void main()
{
	frameIndex = int(gl_WorkGroupID.x);
	ivec2 frame = imageSize(_targets[frameIndex]);
	uvec2 group = _columnsLast ? gl_WorkGroupID.zy : gl_WorkGroupID.yz;
	ivec2 invocation = ivec2(group * gl_WorkGroupSize.xy + gl_LocalInvocationID.xy);
	int u = invocation.x;
	int row = _firstRow + invocation.y * ROWS;
	if (u >= frame.x || row >= frame.y)
		return;
	size = vec3(_volumeSize);
	ring = imageSize(_columns).yz - 1;
	int rows = min(ROWS, frame.y - row);

	// Every loop over the rays runs ROWS times, so that the compiler can unroll it and keep the
	// arrays in registers; past the frame's last row the last ray stands in and is not stored.
	Ray rays[ROWS];
	for (int s = 0; s < ROWS; ++s)
		rays[s] = rayThrough(vec2(float(u) + 0.5, float(row + min(s, rows - 1)) + 0.5), vec2(frame));
	Ray r0 = rays[0];
	int first = r0.first;
	int last = r0.last;
	bool together = r0.a != 2;
	for (int s = 1; s < ROWS; ++s)
	{
		Ray r = rays[s];
		first = min(first, r.first);
		last = max(last, r.last);
		together = together && r.a == r0.a;
	}
	// The same horizontal coordinate in every plane of the joint range (to well below the
	// filter's resolution), and z coordinates less than two voxels apart, so that the four voxels
	// from the lowest one hold the two of every ray. The spread is largest at an end of the range.
	for (int e = 0; e < 2 && together; ++e)
	{
		float k = float(e == 0 ? first : last);
		float low = r0.origin.y + k * r0.slope.y;
		float high = low;
		for (int s = 1; s < ROWS; ++s)
		{
			vec2 q = rays[s].origin + k * rays[s].slope;
			together = together && abs(q.x - (r0.origin.x + k * r0.slope.x)) < 1e-4;
			low = min(low, q.y);
			high = max(high, q.y);
		}
		together = together && high - low < 2.0 - 1e-3;
	}

	VALUE sums[ROWS];
	if (together)
	{
		for (int s = 0; s < ROWS; ++s)
			sums[s] = VALUE(0.0);
		for (int k = first; k <= last; ++k)
		{
			float c[ROWS];
			float low = 1e30;
			for (int s = 0; s < ROWS; ++s)
			{
				c[s] = rays[s].origin.y + float(k) * rays[s].slope.y;
				low = min(low, c[s]);
			}
			int j = lowestZ(low);
			LOOKUP column = columnLookup(r0.a, k, r0.origin.x + float(k) * r0.slope.x, j);
			for (int s = 0; s < ROWS; ++s)
				sums[s] += alongZ(column, j, c[s]);
		}
		for (int s = 0; s < ROWS; ++s)
			sums[s] *= rays[s].step;
	}
	else
	{
		for (int s = 0; s < ROWS; ++s)
			sums[s] = s < rows ? integral(rays[s]) : VALUE(0.0);
	}
	for (int s = 0; s < ROWS; ++s)
	{
		if (s >= rows)
			break;
		ivec2 p = ivec2(u, row + s);
		vec4 v = imageLoad(_targets[frameIndex], p);
#if defined(PAIR) || defined(CONSTANT_PAIR)
		v.xy += sums[s];
#else
		v[_channel] += sums[s];
#endif
		imageStore(_targets[frameIndex], p, v);
	}
}
