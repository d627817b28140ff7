// One channel of a volume grouped along z for the forward projection: texel (x + 1, y + 1) of layer
// j + 1 of the target array holds the voxels (x, y, j) to (x, y, j + 3), zero outside the volume.
// The target is two texels wider and higher than the volume: its outermost texels hold only zeros.
// With PAIR, channels 0 and 1 go to _columns and _columns2 alike, each voxel read once.
//
// With DEFORM_IN the volume is seen through its deformation (the include instance "deformIn"):
// each voxel takes the volume's value, filtered through the sampler the caller binds (zero
// beyond the faces), at the point the deformation moves the voxel's centre to.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

uniform sampler3D _volume;
uniform int _channel;
layout(rgba32f, binding = 0) writeonly uniform image2DArray _columns;
#ifdef PAIR
layout(rgba32f, binding = 1) writeonly uniform image2DArray _columns2;
#endif
#ifdef DEFORM_IN
uniform vec3 _vbox;
uniform vec3 _spacing;
#endif

void main()
{
	ivec3 q = ivec3(gl_GlobalInvocationID);
	if (any(greaterThanEqual(q, imageSize(_columns))))
		return;
	ivec3 size = textureSize(_volume, 0);
	ivec2 xy = q.xy - 1;
	bool column = all(greaterThanEqual(xy, ivec2(0))) && all(lessThan(xy, size.xy));
	vec4 v;
#ifdef PAIR
	vec4 v2;
#endif
	for (int i = 0; i < 4; ++i)
	{
		int z = q.z - 1 + i;
		float inside = column && z >= 0 && z < size.z ? 1.0 : 0.0;
#ifdef DEFORM_IN
		vec3 p = (vec3(xy, z) + 0.5) * _spacing - 0.5 * _vbox;
		vec4 voxel = texture(_volume, (deformInTransform(p) + 0.5 * _vbox) / _vbox);
#else
		vec4 voxel = texelFetch(_volume, clamp(ivec3(xy, z), ivec3(0), size - 1), 0);
#endif
#ifdef PAIR
		v[i] = inside * voxel.x;
		v2[i] = inside * voxel.y;
#else
		v[i] = inside * voxel[_channel];
#endif
	}
	imageStore(_columns, q, v);
#ifdef PAIR
	imageStore(_columns2, q, v2);
#endif
}
