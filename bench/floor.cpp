// The start-up floor: a program that does nothing, compiled and linked as the programs are.
int main()
{
    return 0;
}
