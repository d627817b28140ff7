// One channel of a slab of a volume's slices grouped along z for the forward projection: the slab
// is the _slices slices from _firstSlice on (the whole volume unless it is large), and texel
// (m, x + 1) of layer y + 1 of the target array holds its voxels (x, y, 4 m - 1) to (x, y, 4 m + 2),
// zero outside the slab (see GlCBCTProjectorForward.comp). The target reaches one column further
// than the volume on either side along x and y, where it holds only zeros; every texel is written.
// With PAIR, channels 0 and 1 go to _columns and _columns2 alike, each voxel read once.
//
// One invocation fills LAYERS consecutive texels along m of one (x, y): each voxel is read once
// (a solver regroups its volume before every forward pass, so this pass is paid often).
//
// With DEFORM_IN the volume is seen through its deformation (the include instance "deformIn"):
// each voxel takes the volume's value, filtered through the sampler the caller binds (zero
// beyond the faces), at the point the deformation moves the voxel's centre to.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#define LAYERS 16

uniform sampler3D _volume;
uniform int _channel;
uniform int _firstSlice;
uniform int _slices;
layout(rgba32f, binding = 0) writeonly uniform image2DArray _columns;
#ifdef PAIR
layout(rgba32f, binding = 1) writeonly uniform image2DArray _columns2;
#endif
#ifdef DEFORM_IN
uniform vec3 _vbox;
uniform vec3 _spacing;
#endif

ivec3 size;
ivec2 xy;
bool column;

// The voxel (xy, z) of the slab's channels regrouped (the first two with PAIR), zero outside the slab.
vec2 voxelAt(int z)
{
	if (!column || z < 0 || z >= _slices)
		return vec2(0.0);
	z += _firstSlice;
#ifdef DEFORM_IN
	vec3 p = (vec3(xy, z) + 0.5) * _spacing - 0.5 * _vbox;
	vec4 voxel = texture(_volume, (deformInTransform(p) + 0.5 * _vbox) / _vbox);
#else
	vec4 voxel = texelFetch(_volume, ivec3(xy, z), 0);
#endif
#ifdef PAIR
	return voxel.xy;
#else
	return vec2(voxel[_channel], 0.0);
#endif
}

void main()
{
	ivec3 stored = imageSize(_columns);
	ivec2 q = ivec2(gl_GlobalInvocationID.xy);
	int first = int(gl_GlobalInvocationID.z) * LAYERS;
	if (any(greaterThanEqual(q, stored.yz)) || first >= stored.x)
		return;
	size = textureSize(_volume, 0);
	xy = q - 1;
	column = all(greaterThanEqual(xy, ivec2(0))) && all(lessThan(xy, size.xy));
	int last = min(first + LAYERS, stored.x);
	for (int m = first; m < last; ++m)
	{
		vec2 v[4];
		for (int i = 0; i < 4; ++i)
			v[i] = voxelAt(4 * m - 1 + i);
		ivec3 p = ivec3(m, q);
		imageStore(_columns, p, vec4(v[0].x, v[1].x, v[2].x, v[3].x));
#ifdef PAIR
		imageStore(_columns2, p, vec4(v[0].y, v[1].y, v[2].y, v[3].y));
#endif
	}
}
