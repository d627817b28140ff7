// One channel of a slab of a volume's slices grouped along z for the forward projection: the slab
// is the _slices slices from _firstSlice on (the whole volume unless it is large), and texel
// (x + 1, y + 1) of layer j + 1 of the target array holds its voxels (x, y, j) to (x, y, j + 3),
// zero outside the slab. The target is two texels wider and higher than the volume: its outermost
// texels hold only zeros. Layers from _slices + 1 on are not written.
// With PAIR, channels 0 and 1 go to _columns and _columns2 alike, each voxel read once.
//
// One invocation fills LAYERS consecutive layers of one texel column, sliding a window of four
// voxels up the column: each voxel is read once, where a texel of its own would read all four of
// its voxels (a solver regroups its volume before every forward pass, so this pass is paid often).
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
	ivec3 layers = imageSize(_columns);
	ivec2 q = ivec2(gl_GlobalInvocationID.xy);
	int first = int(gl_GlobalInvocationID.z) * LAYERS;
	if (any(greaterThanEqual(q, layers.xy)) || first > _slices)
		return;
	size = textureSize(_volume, 0);
	xy = q - 1;
	column = all(greaterThanEqual(xy, ivec2(0))) && all(lessThan(xy, size.xy));
	// Layer j + 1 holds voxels j to j + 3; the window holds those of the layer to be stored.
	vec2 window[4];
	for (int i = 0; i < 3; ++i)
		window[i + 1] = voxelAt(first - 1 + i);
	int last = min(first + LAYERS, _slices + 1);
	for (int layer = first; layer < last; ++layer)
	{
		window[0] = window[1];
		window[1] = window[2];
		window[2] = window[3];
		window[3] = voxelAt(layer + 2);
		ivec3 p = ivec3(q, layer);
		imageStore(_columns, p, vec4(window[0].x, window[1].x, window[2].x, window[3].x));
#ifdef PAIR
		imageStore(_columns2, p, vec4(window[0].y, window[1].y, window[2].y, window[3].y));
#endif
	}
}
