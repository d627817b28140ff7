// A resource longer than two pieces of the test repository.
void main()
{
	gl_Position = ftransform();
}
